"""The demo shop's two listeners: the HTTPS service (panel pages, service
worker, images, the panel API and the sync protocol) and the plain-HTTP
control port on 127.0.0.1 that tests use to break the service on purpose
and to read back what it received.
"""

import functools
import http.cookies
import http.server
import json
import os
import queue
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

import catalogue
import shop as shopmod
from shop import SITE_ID, now_ms

HERE = os.path.dirname(os.path.abspath(__file__))
PANEL = os.path.join(HERE, "panel")
COOKIE = "mv_session"
MAX_BODY = 64 * 1024 * 1024
REF = re.compile(r"^[A-Za-z0-9_-]{8,64}$")
SHOP_PATH = re.compile(r"^/api/store/([0-9a-fA-F]+)(/.*)?$")
IMAGE_PATH = re.compile(r"^/store-files/([0-9a-f]{24})/products/([0-9a-f]{24})-(\d+)\.png$")
REGISTER = {"/pos-order": "sale", "/pos-shift/cash": "cash", "/pos-shift/cash/undo": "cash_undo",
            "/pos-shift/open": "shift_open", "/pos-shift/close": "shift_close"}
STATIC_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                ".css": "text/css; charset=utf-8", ".png": "image/png"}


class Drop(Exception):
    """End the connection without an answer."""


def safe_next(nxt):
    """Only a path on this origin: never an open redirect."""
    if not nxt or not nxt.startswith("/") or nxt.startswith("//") or "\\" in nxt:
        return "/store?site=" + SITE_ID
    return nxt


@functools.lru_cache(maxsize=4096)
def product_image(name):
    return catalogue.product_png(name)


ICON_PNG = catalogue.icon_png(64)
FAVICON = catalogue.ico_from_png(catalogue.icon_png(32), 32)


def read_panel(name):
    with open(os.path.join(PANEL, name), "rb") as f:
        return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MorvaneDemoShop/1"
    shop = None      # set on the subclass made per server
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("devshop: " + (fmt % args) + "\n")

    # Every method goes to one dispatcher.
    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # ----- plumbing -------------------------------------------------------

    def lang(self):
        q = self.query.get("lang", "")
        al = q or self.headers.get("Accept-Language", "")
        return "en" if al[:2].lower() == "en" else "fa"

    def send(self, status, body=b"", ctype="application/json; charset=utf-8", headers=()):
        if isinstance(body, (dict, list)):
            body = shopmod.dumps_bytes(body)
        elif isinstance(body, str):
            body = body.encode()
        self.status = status
        self.note_request()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def session(self):
        c = http.cookies.SimpleCookie()
        try:
            c.load(self.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            return ""
        tok = c[COOKIE].value if COOKIE in c else ""
        return tok if self.shop.valid_session(tok) else ""

    def cookie_header(self, tok, max_age=30 * 86400):
        return ("Set-Cookie", "%s=%s; Path=/; Max-Age=%d; HttpOnly; Secure; SameSite=Lax"
                % (COOKIE, tok, max_age))

    def sync_headers(self):
        """The headers of a request that tests look at: the sync protocol's
        own, the idempotency key and the language asked for."""
        out = {}
        for k, v in self.headers.items():
            lk = k.lower()
            if lk.startswith("x-morvane-") or lk in ("idempotency-key", "content-type", "x-client",
                                                     "accept-language"):
                out[k] = v
        return out

    def read_body(self):
        n = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        if not n:
            return b""
        n = int(n)
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def json_body(self):
        """The body as a JSON value; an empty body is an empty object."""
        if not self.body.strip():
            return {}
        return shopmod.loads(self.body.decode("utf-8"))

    # ----- dispatcher -----------------------------------------------------

    def note_request(self):
        """Records the request once, before its answer leaves: a client that
        has its answer finds the request in /record."""
        if self.noted:
            return
        self.noted = True
        if not self.pathname.startswith(("/store-files/", "/static/panel/")):
            self.shop.log("requests", {"at": now_ms(), "method": self.command, "path": self.path,
                                       "status": self.status, "headers": self.sync_headers()})

    def dispatch(self):
        self.status = 0
        self.noted = False
        # One handler serves one connection: above 1, it was kept open.
        self.served = getattr(self, "served", 0) + 1
        u = urllib.parse.urlsplit(self.path)
        self.pathname = u.path
        self.query = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        try:
            self.body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return self.send(400, {"success": False, "message": "bad request body"})
        mode = self.shop.mode
        if mode in ("unreachable", "503", "500", "hang"):
            self.shop.note_fault(mode, self.served > 1)
        try:
            if mode == "unreachable":
                raise Drop()
            if mode == "hang":
                self.hang()
            if mode in ("503", "500"):
                msg = "Service Unavailable" if mode == "503" else "Internal Server Error"
                self.send(int(mode), {"success": False, "message": msg})
            else:
                self.route()
        except Drop:
            self.close_connection = True
            self.status = -1
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        except Exception:  # noqa: BLE001 - a fault of ours still gets an answer
            import traceback
            traceback.print_exc()
            self.close_connection = True
            if not self.status:
                self.send(500, {"success": False, "message": "demo shop fault; see its standard error"})
        finally:
            self.note_request()  # dropped and held requests, which get no answer

    def hang(self):
        """Holds the request unanswered until the mode changes, then drops
        it, as a stuck server would be dropped by a proxy."""
        sh = self.shop
        with sh.lock:
            gen = sh.mode_gen
            sh.held += 1
            try:
                deadline = time.time() + 600
                while sh.mode_gen == gen and time.time() < deadline:
                    sh.changed.wait(1.0)
            finally:
                sh.held -= 1
        raise Drop()

    def route(self):
        p, m = self.pathname, self.command
        if p == "/" and m in ("GET", "HEAD"):
            if m == "HEAD":
                return self.send(200, b"", "text/html; charset=utf-8")
            to = "/store?site=" + SITE_ID if self.session() else "/login"
            return self.send(302, b"", headers=[("Location", to)])
        if p == "/favicon.ico":
            return self.send(200, FAVICON, "image/x-icon", [("Cache-Control", "no-store")])
        if p == "/login":
            return self.login()
        if p == "/dev-login":
            tok = self.shop.new_session()
            return self.send(302, b"", headers=[self.cookie_header(tok),
                                                ("Location", safe_next(self.query.get("next", "")))])
        if p == "/logout":
            self.shop.end_session(self.session())
            return self.send(302, b"", headers=[self.cookie_header("", 0), ("Location", "/login")])
        if p == "/store":
            if not self.session():
                nxt = urllib.parse.quote(self.path, safe="")
                return self.send(302, b"", headers=[("Location", "/login?next=" + nxt)])
            # scripts/soak's driver, as the panel page the app treats as such.
            page = "soak.html" if self.query.get("soak") == "1" else "store.html"
            return self.send(200, read_panel(page), STATIC_TYPES[".html"],
                             [("Cache-Control", "no-cache")])
        if p == "/desktop-sw.js":
            return self.send(200, read_panel("desktop-sw.js"), STATIC_TYPES[".js"],
                             [("Cache-Control", "no-cache"), ("Service-Worker-Allowed", "/")])
        if p.startswith("/static/panel/"):
            return self.static(p[len("/static/panel/"):])
        if p.startswith("/static/apps/"):
            return self.update_file(p[len("/static/apps/"):])
        if p.startswith("/store-files/"):
            return self.image(p)
        if p.startswith("/shop/"):
            return self.send(200, "<!doctype html><meta charset=utf-8><title>%s</title><h1>%s</h1>"
                             % (shopmod.SHOP_NAME, shopmod.SHOP_NAME), STATIC_TYPES[".html"])
        if p.startswith("/api/"):
            return self.api()
        return self.send(404, {"success": False, "message": "not found"})

    # ----- pages ----------------------------------------------------------

    def static(self, name):
        if not re.match(r"^[a-z0-9_-]+\.(html|js|css|png)$", name):
            return self.send(404, {"success": False, "message": "not found"})
        if name == "icon.png":
            return self.send(200, ICON_PNG, "image/png", [("Cache-Control", "no-cache")])
        try:
            data = read_panel(name)
        except OSError:
            return self.send(404, {"success": False, "message": "not found"})
        return self.send(200, data, STATIC_TYPES[os.path.splitext(name)[1]], [("Cache-Control", "no-cache")])

    def login(self):
        nxt = safe_next(self.query.get("next", ""))
        err = ""
        if self.command == "POST":
            form = dict(urllib.parse.parse_qsl(self.body.decode("utf-8", "replace")))
            nxt = safe_next(form.get("next", nxt))
            mobile = shopmod.fa_digits_to_ascii(form.get("mobile", "").strip())
            if mobile == shopmod.DEMO_MOBILE and form.get("password", "") == shopmod.DEMO_PASSWORD:
                tok = self.shop.new_session()
                return self.send(303, b"", headers=[self.cookie_header(tok), ("Location", nxt)])
            err = "شماره موبایل یا رمز درست نیست / Wrong mobile number or password"
        page = read_panel("login.html").decode()
        page = page.replace("{{next}}", html_escape(nxt)).replace("{{error}}", html_escape(err))
        page = page.replace("{{mobile}}", shopmod.DEMO_MOBILE).replace("{{password}}", shopmod.DEMO_PASSWORD)
        return self.send(401 if err else 200, page, STATIC_TYPES[".html"], [("Cache-Control", "no-store")])

    def image(self, p):
        mt = IMAGE_PATH.match(p)
        if not mt or mt.group(1) != SITE_ID:
            return self.send(404, {"success": False, "message": "not found"})
        return self.send(200, product_image(p), "image/png",
                         [("Cache-Control", "public, max-age=31536000, immutable")])

    def update_file(self, name):
        path = self.shop.update_path(name)
        if path is None:
            return self.send(404, {"success": False, "message": "no update file"})
        with open(path, "rb") as f:
            data = f.read()
        self.shop.log("downloads", {"at": now_ms(), "path": self.path, "size": len(data)})
        return self.send(200, data, "application/octet-stream", [("Cache-Control", "no-store")])

    # ----- API ------------------------------------------------------------

    def api(self):
        p, m, sh = self.pathname, self.command, self.shop
        signed = self.session()
        if p == "/api/me" and m == "GET":
            if not signed:
                return self.send(200, {"success": True, "loggedIn": False})
            return self.send(200, {"success": True, "loggedIn": True, "mobile": shopmod.DEMO_MOBILE,
                                   "fullName": shopmod.DEMO_FULL_NAME, "username": shopmod.DEMO_USERNAME,
                                   "shops": [SITE_ID]})
        if not signed:
            return self.send(401, {"success": False, "loggedIn": False, "message": "sign in first"})
        if p == "/api/my-shops" and m == "GET":
            return self.send(200, {"success": True, "shops": [
                {"id": SITE_ID, "name": shopmod.SHOP_NAME, "nameEn": shopmod.SHOP_NAME_EN, "role": "owner",
                 "url": "/store?site=" + SITE_ID}]})
        if p == "/api/desktop/latest" and m == "GET":
            return self.send(200, {"success": True, "version": sh.update_version()})
        mt = SHOP_PATH.match(p)
        if not mt:
            return self.send(404, {"success": False, "message": "not found"})
        if mt.group(1) != SITE_ID:
            return self.send(403, {"success": False, "message": "no access to this shop"})
        return self.shop_api(mt.group(2) or "/")

    def shop_api(self, ep):
        m = self.command
        if m in ("GET", "HEAD"):
            return self.shop_read(ep)
        if ep == "/sync/push" and m == "POST":
            return self.push()
        if ep == "/sync/device" and m == "POST":
            return self.device()
        if ep in REGISTER and m == "POST":
            return self.register(REGISTER[ep])
        return self.panel_write(ep)

    def qint(self, key, default):
        try:
            return int(self.query.get(key, ""))
        except ValueError:
            return default

    def shop_read(self, ep):
        sh, lang = self.shop, self.lang()
        if ep == "/products":
            per = self.qint("per", 24)
            per = per if 1 <= per <= 200 else 24
            page = self.qint("page", 1)
            rows, total = sh.search(self.query.get("q", ""), self.query.get("category", ""),
                                    self.query.get("status", ""), self.query.get("sort", ""), per, page)
            return self.send(200, {"success": True, "products": rows, "total": total, "page": max(page, 1),
                                   "per": per, "shopBase": sh.shop_base()})
        if ep.startswith("/products/"):
            prod = sh.product(ep[len("/products/"):])
            if prod is None:
                return self.send(404, {"success": False, "message": shopmod.text("not_found", lang)})
            return self.send(200, {"success": True, "product": prod})
        if ep == "/categories":
            with sh.lock:
                cats = json.loads(json.dumps(sh.data["categories"]))
            return self.send(200, {"success": True, "categories": cats})
        if ep == "/pos-shift":
            with sh.lock:
                cur = json.loads(json.dumps(sh.data["shift"]))
            return self.send(200, {"success": True, "shift": cur})
        if ep == "/pos-shift/report":
            rep = sh.report(self.query.get("id", "") or "current")
            if rep is None:
                if (self.query.get("id", "") or "current") == "current":
                    return self.send(409, {"success": False, "need_shift": True,
                                           "message": shopmod.text("need_shift", lang)})
                return self.send(404, {"success": False, "message": shopmod.text("no_shift_report", lang)})
            return self.send(200, rep)
        if ep == "/pos-shift/history":
            return self.send(200, sh.history(self.qint("page", 1)))
        if ep == "/orders":
            per = self.qint("per", 20)
            return self.send(200, sh.orders(self.qint("page", 1), per if 1 <= per <= 200 else 20))
        if ep.startswith("/orders/"):
            o = sh.order(ep[len("/orders/"):])
            if o is None:
                return self.send(404, {"success": False, "message": shopmod.text("not_found", lang)})
            return self.send(200, {"success": True, "order": o})
        if ep == "/sync/pull":
            return self.pull()
        if ep == "/live":
            return self.live()
        if ep == "/staff" or ep.lstrip("/") in shopmod.SECTIONS:
            return self.send(200, sh.section(ep.lstrip("/")))
        return self.send(404, {"success": False, "message": shopmod.text("not_found", lang)})

    def pull(self):
        full = self.query.get("full", "") == "1"
        since = None
        if not full and "since" in self.query:
            try:
                since = int(self.query["since"])
            except ValueError:
                return self.send(400, {"success": False, "message": "since must be a whole number"})
        text_, cursor, count = self.shop.pull(since)
        self.shop.log("pulls", {"at": now_ms(), "full": since is None, "since": since,
                                "cursor": cursor, "products": count})
        return self.send(200, text_)

    def live(self):
        q = queue.Queue()
        self.shop.listeners.append(q)
        self.status = 200
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(b"retry: 3000\n\n")
            self.wfile.flush()
            while True:
                try:
                    msg = q.get(timeout=15)
                except queue.Empty:
                    self.wfile.write(b": ping\n\n")
                    self.wfile.flush()
                    continue
                if msg is None:
                    break
                self.wfile.write(b"data: " + shopmod.dumps_bytes(msg) + b"\n\n")
                self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass
        finally:
            if q in self.shop.listeners:
                self.shop.listeners.remove(q)

    def bad(self, msg):
        return self.send(400, {"success": False, "message": msg})

    def push(self):
        sh, lang = self.shop, self.lang()
        try:
            body = self.json_body()
        except ValueError:
            return self.bad("the body is not JSON")
        ops = body.get("ops") if isinstance(body, dict) else None
        if not isinstance(ops, list):
            return self.bad("ops must be a list")
        results, refs = [], []
        for op in ops:
            if not isinstance(op, dict) or not shopmod.txt(op.get("client_ref")):
                results.append({"client_ref": "", "status": "invalid", "server_id": "", "code": 400,
                                "response": {"success": False, "message": "an op needs a client_ref"}})
                continue
            ref = shopmod.txt(op["client_ref"])
            data = op.get("data") if isinstance(op.get("data"), dict) else {}
            at = shopmod.whole(op.get("at")) or now_ms()
            meta = {k: op.get(k) for k in ("live", "at", "local_at", "seq", "server_seen", "shift_ref")}
            refs.append(ref)
            results.append(sh.run_op(ref, shopmod.txt(op.get("kind")), data, shopmod.DEMO_FULL_NAME,
                                     at, lang, meta=meta, source="push"))
        with sh.lock:
            cur = json.loads(json.dumps(sh.data["shift"]))
        dropped = sh.mode == "drop_push_answer"
        sh.log("pushes", {"at": now_ms(), "refs": refs, "kinds": [shopmod.txt(o.get("kind")) for o in ops
                                                                  if isinstance(o, dict)],
                          "live": [shopmod.txt(o.get("client_ref")) for o in ops
                                   if isinstance(o, dict) and o.get("live") is True],
                          "headers": self.sync_headers(), "dropped_answer": dropped})
        sh.notify("sync_ops")
        if dropped:
            self.drop_answer()
        return self.send(200, {"success": True, "results": results, "server_time": now_ms(), "shift": cur})

    def drop_answer(self):
        with self.shop.lock:
            self.shop.data["record"]["dropped"] += 1
        self.shop.note_fault("drop_push_answer", self.served > 1)
        raise Drop()

    def device(self):
        try:
            body = self.json_body()
        except ValueError:
            return self.bad("the body is not JSON")
        if not isinstance(body, dict):
            return self.bad("the machine description must be a JSON object")
        self.shop.log("devices", {"at": now_ms(), "body": body})
        self.shop.notify("desktop_devices")
        return self.send(200, {"success": True})

    def register(self, kind):
        """A register write made by the page itself (no app in between, or
        an app without a local database)."""
        sh, lang = self.shop, self.lang()
        try:
            data = self.json_body()
        except ValueError:
            return self.bad(shopmod.text("bad_input", lang))
        if not isinstance(data, dict):
            return self.bad(shopmod.text("bad_input", lang))
        key = self.headers.get("Idempotency-Key", "")
        ref = key if REF.match(key) else "srv-" + shopmod.new_id()
        res = sh.run_op(ref, kind, data, shopmod.DEMO_FULL_NAME, now_ms(), lang,
                        meta={"headers": self.sync_headers()}, source="direct")
        if key and sh.mode == "drop_push_answer":
            self.drop_answer()
        return self.send(res["code"], res["response"])

    def panel_write(self, ep):
        """Every other panel write: applied once per Idempotency-Key, with
        the sync headers kept for the tests."""
        sh, m, lang = self.shop, self.command, self.lang()
        hdrs = self.sync_headers()
        key = self.headers.get("Idempotency-Key", "")
        body_text = self.body.decode("utf-8", "replace")
        sh.log("writes", {"at": now_ms(), "method": m, "path": self.path, "headers": hdrs,
                          "body": body_text[:4000], "key": key})
        if key:
            if not REF.match(key):
                return self.bad("Idempotency-Key must be 8 to 64 letters, digits, _ or -")
            known = sh.idem_begin(key, m, self.path, hdrs, body_text[:4000])
            if known is not None:
                if sh.mode == "drop_push_answer":
                    self.drop_answer()
                return self.send(known[0], known[1])
        status, ans = 500, {"success": False, "message": "internal error"}
        try:
            if key and sh.refuse > 0 and self.headers.get("X-Morvane-Seq"):
                with sh.lock:
                    sh.refuse -= 1
                status, ans = 409, {"success": False, "message": shopmod.text("refused", lang)}
            else:
                status, ans = self.apply_write(ep)
        finally:
            if key:
                sh.idem_end(key, status, ans)
        if key and sh.mode == "drop_push_answer":
            self.drop_answer()
        return self.send(status, ans)

    def apply_write(self, ep):
        sh, m, lang = self.shop, self.command, self.lang()
        if m == "OPTIONS":
            return 204, b""
        try:
            body = self.json_body()
        except ValueError:
            return 400, {"success": False, "message": shopmod.text("bad_input", lang)}
        if ep == "/pos-codes" and m == "POST":
            return 200, {"success": True, "assigned": sh.assign_codes()}
        if ep == "/products" and m == "POST":
            if not isinstance(body, dict):
                return 400, {"success": False, "message": shopmod.text("bad_input", lang)}
            prod = sh.create_product(body)
            return 200, {"success": True, "id": prod["id"], "product": prod, "message": shopmod.text("saved", lang)}
        if ep.startswith("/products/") and ep.count("/") == 2:
            pid = ep[len("/products/"):]
            if m in ("PUT", "PATCH"):
                if not isinstance(body, dict):
                    return 400, {"success": False, "message": shopmod.text("bad_input", lang)}
                prod = sh.update_product(pid, body)
                if prod is None:
                    return 404, {"success": False, "message": shopmod.text("not_found", lang)}
                return 200, {"success": True, "id": pid, "product": prod, "message": shopmod.text("saved", lang)}
            if m == "DELETE":
                if not sh.delete_product(pid):
                    return 404, {"success": False, "message": shopmod.text("not_found", lang)}
                return 200, {"success": True, "id": pid}
        if ep == "/categories" and m == "POST":
            if not isinstance(body, dict):
                return 400, {"success": False, "message": shopmod.text("bad_input", lang)}
            c = sh.create_category(body)
            return 200, {"success": True, "id": c["id"], "category": c}
        name = ep.strip("/")
        if not name:
            return 404, {"success": False, "message": shopmod.text("not_found", lang)}
        return 200, sh.section_write(name, m, body)


def html_escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, handler, ctx, shop, family=socket.AF_INET):
        self.address_family = family
        self.ctx = ctx
        self.shop = shop
        super().__init__(addr, handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]

    def finish_request(self, request, client_address):
        if self.shop.mode == "unreachable":
            # Accepted and closed at once: the client's fetch fails.
            self.shop.note_fault("unreachable", False)
            return
        request.settimeout(30)
        # Headers and body go out in separate writes; without this, Nagle and
        # delayed acknowledgements add 40 ms to every answer.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            # Idle kept-open connections end after a while instead of holding
            # a thread each for the life of the shop.
            conn.settimeout(120)
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if Handler.verbose:
            super().handle_error(request, client_address)


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    shop = None
    origin = ""

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, obj):
        body = shopmod.dumps_bytes(obj)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = urllib.parse.urlsplit(self.path).path
        if p == "/health":
            sh = self.shop
            return self.answer(200, {"ok": True, "origin": self.origin, "site": SITE_ID, "mode": sh.mode,
                                     "refuse": sh.refuse, "held": sh.held, "live_streams": len(sh.listeners)})
        if p == "/record":
            return self.answer(200, self.shop.record())
        return self.answer(404, {"ok": False, "error": "unknown control " + p})

    def do_POST(self):
        try:
            self.control_post()
        except Exception as e:  # noqa: BLE001 - a fault of ours still gets an answer
            import traceback
            traceback.print_exc()
            self.answer(500, {"ok": False, "error": "demo shop fault: %s" % e})

    def control_post(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n > 0 else b""
        sh = self.shop
        if u.path == "/update-file":
            info = sh.set_update_file(q.get("name", ""), raw, q.get("version", ""))
            if info is None:
                return self.answer(400, {"ok": False, "error": "name must be a plain file name"})
            return self.answer(200, dict(info, ok=True))
        try:
            body = shopmod.loads(raw.decode("utf-8")) if raw.strip() else {}
        except ValueError:
            return self.answer(400, {"ok": False, "error": "the body is not JSON"})
        if not isinstance(body, dict):
            return self.answer(400, {"ok": False, "error": "the body must be a JSON object"})
        if u.path == "/mode":
            mode = body.get("mode")
            if mode not in shopmod.MODES:
                return self.answer(400, {"ok": False, "error": "mode must be one of " + ", ".join(shopmod.MODES)})
            sh.set_mode(mode)
            return self.answer(200, {"ok": True, "mode": mode})
        if u.path == "/refuse":
            c = body.get("count")
            if not isinstance(c, int) or isinstance(c, bool) or c < 0:
                return self.answer(400, {"ok": False, "error": "count must be a whole number >= 0"})
            with sh.lock:
                sh.refuse = c
            return self.answer(200, {"ok": True, "refuse": c})
        if u.path == "/seed":
            c = body.get("products")
            if not isinstance(c, int) or isinstance(c, bool) or not 0 <= c <= 200000:
                return self.answer(400, {"ok": False, "error": "products must be a whole number from 0 to 200000"})
            sh.seed(c)
            return self.answer(200, {"ok": True, "products": c})
        if u.path == "/reset":
            sh.reset()
            return self.answer(200, {"ok": True})
        if u.path == "/live":
            t = body.get("t")
            if not isinstance(t, str) or not t:
                return self.answer(400, {"ok": False, "error": "t must be a text"})
            sh.notify(t)
            return self.answer(200, {"ok": True})
        return self.answer(404, {"ok": False, "error": "unknown control " + u.path})


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().finish_request(request, client_address)


def tls_dir():
    # make-ca alone decides where the CA lives (one per machine as root, in
    # this checkout otherwise, or MORVANE_DEVSHOP_TLS).
    import subprocess
    out = subprocess.run([os.path.join(HERE, "make-ca"), "--print-dir"], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def tls_context():
    d = tls_dir()
    crt, key = os.path.join(d, "server.crt"), os.path.join(d, "server.key")
    if not (os.path.exists(crt) and os.path.exists(key)):
        import subprocess
        subprocess.run([os.path.join(HERE, "make-ca")], check=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(crt, key)
    return ctx


def serve(port, state_dir, control_port=0, verbose=False, out=sys.stdout):
    ctx = tls_context()
    os.makedirs(state_dir, exist_ok=True)
    sh = shopmod.Shop(state_dir)
    handler = type("ShopHandler", (Handler,), {"shop": sh, "verbose": verbose})
    v4 = TLSServer(("127.0.0.1", port), handler, ctx, sh)
    port = v4.server_address[1]
    servers = [v4]
    try:
        # localhost may resolve to ::1 first; answer there too when we can.
        servers.append(TLSServer(("::1", port), handler, ctx, sh, socket.AF_INET6))
    except OSError:
        pass
    origin = "https://localhost:%d" % port
    sh.origin = origin
    ctl_handler = type("ShopControl", (Control,), {"shop": sh, "origin": origin})
    ctl = ControlServer(("127.0.0.1", control_port), ctl_handler)
    out.write(origin + "\n")
    out.write("control http://127.0.0.1:%d\n" % ctl.server_address[1])
    out.flush()
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers + [ctl]]
    for t in threads:
        t.start()
    return sh, servers + [ctl]
