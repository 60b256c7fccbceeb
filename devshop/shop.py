"""The demo shop's data and rules: catalogue, register shifts, orders, the
sync protocol's push and pull, idempotent panel writes, and the record of
everything received that tests read back.

One `Shop` object holds it all behind one lock. It is kept in memory and
written to `<state>/shop.json` shortly after each change (and at exit), so
that a restarted demo shop still knows what it applied: a service that
forgets an applied sale would turn a retried push into a double sale.
"""

import copy
import json
import os
import re
import secrets
import sys
import threading
import time

import catalogue

SITE_ID = "5e7a1c0d9b3f4a2e8c6d0b17"
SHOP_NAME = "فروشگاه نمونه مروان"
SHOP_NAME_EN = "Morvane demo shop"
DEMO_MOBILE = "09120000000"
DEMO_PASSWORD = "demo1234"
DEMO_FULL_NAME = "سارا رضایی"
DEMO_USERNAME = "sara.demo"
DEMO_PRODUCTS = 320
VAT = {"enabled": True, "rate": 10, "trn": "41113456789"}

HEX24 = re.compile(r"^[0-9a-f]{24}$")
MODES = ("up", "unreachable", "503", "500", "hang", "drop_push_answer")
RECORD_LIMIT = 5000

# The sections the app reads in its warm-up; the demo shop answers each with
# a small JSON list so that every read has something to store.
SECTIONS = [
    "overview", "analytics", "customers", "club", "coupons", "offers", "reviews",
    "consults", "reports", "waitlist", "staff-requests", "my-access", "admins",
    "suppliers", "purchases", "accounting/overview", "accounting/entries",
    "accounting/statement", "accounting/pnl", "accounting/supplier-items", "proformas",
    "allocation-requests", "warehouses", "warehouse/overview", "warehouse/alerts",
    "warehouse/inventory", "warehouse/receipts", "units", "trash", "sales-report",
    "sales-report/sellers", "pos-shift/reasons", "pos-held", "pos-sellers",
    "pos-shift/sellers", "print-stations", "print-cards", "contact", "hero", "pages",
    "badges", "shipping", "location", "payment", "redirects", "indexnow", "custom-domain",
    "verification", "courier", "sms", "whatsapp", "mcp", "accent", "settings/business-type",
    "card-image", "fx-rates", "ads", "audit", "label-data", "backup/info", "not-found",
]

STAFF = [
    {"id": "5aff00000000000000000001", "name": DEMO_FULL_NAME, "mobile": DEMO_MOBILE, "role": "owner"},
    {"id": "5aff00000000000000000002", "name": "علی محمدی", "mobile": "09120000001", "role": "cashier"},
    {"id": "5aff00000000000000000003", "name": "Nima Karimi", "mobile": "09120000002", "role": "stock"},
]

TEXTS = {
    "need_shift": ("صندوق بسته است، اول صندوق را باز کن", "The register is closed, open it first"),
    "empty_cart": ("سبد خالی است", "The cart is empty"),
    "bad_input": ("ورودی نامعتبر", "Invalid input"),
    "bad_amount": ("مبلغ نامعتبر است", "The amount is not valid"),
    "no_entry": ("این ورود/خروج پول پیدا نشد", "No such cash movement"),
    "undone": ("این ورود/خروج پول قبلا برگشت خورده است", "This cash movement is already undone"),
    "unknown_kind": ("این نوع عملیات شناخته نیست", "Unknown operation"),
    "refused": ("سرور این عملیات را نپذیرفت (آزمایشی)", "Refused by the demo shop (test control)"),
    "sold": ("فروش ثبت شد", "Sale recorded"),
    "opened": ("شیفت باز شد", "Shift opened"),
    "closed": ("شیفت بسته شد", "Shift closed"),
    "cash": ("ثبت شد", "Recorded"),
    "undo": ("برگشت خورد", "Undone"),
    "saved": ("ذخیره شد", "Saved"),
    "not_found": ("پیدا نشد", "Not found"),
    "pending": ("این درخواست در حال انجام است", "This request is still being processed"),
    "no_shift_report": ("گزارشی برای این شیفت نیست", "There is no report for this shift"),
}


def loads(text_):
    """A JSON text decoded; ValueError for anything that is not JSON, nesting
    too deep for the decoder included (a client's fault, not ours)."""
    try:
        return json.loads(text_)
    except RecursionError:
        raise ValueError("JSON nested too deeply") from None


def dumps_bytes(obj):
    """`obj` as UTF-8 JSON. A lone surrogate (a client may send "\\ud800")
    has no UTF-8 form: then the text is written with ASCII escapes, which
    carry it as it came instead of failing every answer that includes it."""
    try:
        return json.dumps(obj, ensure_ascii=False).encode()
    except UnicodeEncodeError:
        return json.dumps(obj).encode()


def text(key, lang):
    fa, en = TEXTS[key]
    return en if lang == "en" else fa


def now_ms():
    return int(time.time() * 1000)


def new_id():
    return secrets.token_hex(12)


def round2(x):
    """Two decimals, halves away from zero, as the register counts cash."""
    import decimal
    d = decimal.Decimal(repr(float(x))).quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_UP)
    return float(d)


def num(v):
    """A number from a JSON value as the app's lenient readers take it."""
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, str):
        try:
            f = float(v.strip())
        except ValueError:
            return 0.0
        return f if f == f and f not in (float("inf"), float("-inf")) else 0.0
    return 0.0


def whole(v):
    return int(num(v))


def txt(v):
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return str(int(v)) if v == int(v) else repr(v)
    return ""


def empty_totals():
    t = {k: 0 for k in ("sales", "items_total", "discounts", "total", "cash", "card", "voids",
                        "void_amount", "refunds", "refund_cash", "refund_card", "net")}
    t.update({"vat": 0.0, "pay_in": 0.0, "pay_out": 0.0, "expected": 0.0})
    return t


def fa_digits_to_ascii(s):
    out = []
    for ch in s:
        o = ord(ch)
        if 0x6F0 <= o <= 0x6F9:
            ch = chr(o - 0x6F0 + 48)
        elif 0x660 <= o <= 0x669:
            ch = chr(o - 0x660 + 48)
        out.append(ch)
    return "".join(out)


class Conflict(Exception):
    """A refusal of an operation, as the service answers it."""

    def __init__(self, code, body):
        super().__init__(body.get("message", ""))
        self.code = code
        self.body = body


class Shop:
    def __init__(self, state_dir, origin=""):
        self.dir = state_dir
        self.file = os.path.join(state_dir, "shop.json")
        self.origin = origin
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.mode = "up"
        self.mode_gen = 0
        self.refuse = 0
        self.held = 0         # requests held unanswered in the hang mode
        self.listeners = []   # queues of live streams
        self.dirty = False
        self.inflight = set()  # idempotency keys being applied right now
        self.faults = {}       # mode -> {"new": n, "kept": n}: faults dealt, by connection
        os.makedirs(os.path.join(state_dir, "apps"), exist_ok=True)
        self.data = None
        if os.path.exists(self.file):
            try:
                with open(self.file, encoding="utf-8") as f:
                    self.data = json.load(f)
            except (OSError, ValueError) as e:
                # A broken state file is set aside, never silently lost.
                aside = self.file + ".broken-%d" % now_ms()
                os.replace(self.file, aside)
                sys.stderr.write("devshop: %s is unreadable (%s); set aside as %s, starting afresh\n"
                                 % (self.file, e, aside))
        if not self.data:
            self.data = self.fresh(DEMO_PRODUCTS, sessions={})
            self.save_now()
        self.saver = threading.Thread(target=self._save_loop, daemon=True)
        self.saver.start()

    # ----- state -----------------------------------------------------------

    def fresh(self, count, sessions):
        prods = catalogue.products(SITE_ID, count)
        rev = max(now_ms(), (self.data or {}).get("rev", 0) + 1)
        return {
            "rev": rev,
            "products": {p["id"]: p for p in prods},
            "order": [p["id"] for p in prods],
            "prod_rev": {p["id"]: rev for p in prods},
            "deleted": {},
            "categories": catalogue.categories(),
            "cat_rev": rev,
            "shift": None,
            "shifts": [],
            "last_number": 40,
            "orders": [],
            "order_seq": 1000,
            "ops": {},
            "op_order": [],
            "entry_refs": {},
            "idem": {},
            "sections": {},
            "applied": [],
            "sessions": sessions,
            "update": {"files": {}, "version": ""},
            "record": {"pushes": [], "writes": [], "requests": [], "devices": [], "pulls": [],
                       "downloads": [], "dropped": 0},
        }

    def touch(self):
        self.dirty = True
        self.changed.notify_all()

    def _save_loop(self):
        pause = 0.2
        while True:
            time.sleep(pause)
            with self.lock:
                if not self.dirty:
                    continue
                self.dirty = False
                t0 = time.time()
                text_ = json.dumps(self.data)
                took = time.time() - t0
            try:
                self._write(text_)
            except OSError as e:
                sys.stderr.write("devshop: cannot save %s: %s\n" % (self.file, e))
                with self.lock:
                    self.dirty = True
            # A big catalogue makes each save slow; saving less often then
            # keeps the lock free for requests.
            pause = min(max(0.2, 10 * took), 2.0)

    def save_now(self):
        with self.lock:
            self.dirty = False
            text_ = json.dumps(self.data)
        self._write(text_)

    def _write(self, text_):
        tmp = self.file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text_)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.file)

    def bump(self):
        d = self.data
        d["rev"] = max(d["rev"] + 1, now_ms())
        return d["rev"]

    # ----- live stream -----------------------------------------------------

    def notify(self, t, **extra):
        msg = dict(extra, t=t, at=now_ms())
        for q in list(self.listeners):
            q.put(msg)

    # ----- controls --------------------------------------------------------

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode
            self.mode_gen += 1
            self.changed.notify_all()
        if mode not in ("up", "drop_push_answer"):
            # Open event streams end, as they would when the service goes away.
            for q in list(self.listeners):
                q.put(None)

    def reset(self):
        with self.lock:
            old = set(self.data["products"])
            self.data = self.fresh(DEMO_PRODUCTS, sessions=self.data.get("sessions", {}))
            # Products made since the last reset are gone now; an app that
            # pulls incrementally must hear of it.
            for pid in old - set(self.data["products"]):
                self.data["deleted"][pid] = self.data["rev"]
            self.refuse = 0
            self.faults = {}
            self.idem_clear()
            self.touch()
        self.set_mode("up")
        self.notify("products")
        self.notify("categories")

    def idem_clear(self):
        self.inflight.clear()

    def seed(self, count):
        with self.lock:
            d = self.data
            rev = self.bump()
            for pid in d["order"]:
                d["deleted"][pid] = rev
            prods = catalogue.products(SITE_ID, count)
            d["products"] = {p["id"]: p for p in prods}
            d["order"] = [p["id"] for p in prods]
            d["prod_rev"] = {p["id"]: rev for p in prods}
            for pid in d["order"]:
                d["deleted"].pop(pid, None)
            self.touch()
        self.notify("products")

    # ----- record ----------------------------------------------------------

    def log(self, kind, entry):
        with self.lock:
            lst = self.data["record"][kind]
            lst.append(entry)
            if len(lst) > RECORD_LIMIT:
                del lst[: len(lst) - RECORD_LIMIT]
            self.dirty = True

    def record(self):
        with self.lock:
            d = self.data
            ops = []
            for ref in d["op_order"]:
                o = d["ops"][ref]
                ops.append(dict(o, client_ref=ref))
            writes = sorted(d["idem"].values(), key=lambda w: w["first_at"])
            out = copy.deepcopy(d["record"])
            out["ops"] = ops
            out["idempotent_writes"] = copy.deepcopy(writes)
            out["applied"] = {
                "sales": sum(1 for o in ops if o["kind"] == "sale" and o["status"] == "ok"),
                "orders": len(d["orders"]),
                "duplicates": sum(o["received"] - 1 for o in ops)
                + sum(w["received"] - 1 for w in writes),
            }
            out["shift"] = copy.deepcopy(d["shift"])
            out["applied_order"] = copy.deepcopy(d.get("applied", []))
            out["sections"] = copy.deepcopy(d["sections"])
            out["faults"] = copy.deepcopy(self.faults)
            out["mode"] = self.mode
            out["refuse"] = self.refuse
            return out

    def note_applied(self, what):
        """Keeps the one order in which register operations and panel writes
        took effect: their own lists cannot tell how the two interleave.
        Caller holds the lock."""
        self.data.setdefault("applied", []).append(what)

    def note_fault(self, mode, kept):
        """Counts a fault dealt to a request, apart for connections kept open
        from an earlier request and new ones."""
        with self.lock:
            f = self.faults.setdefault(mode, {"new": 0, "kept": 0})
            f["kept" if kept else "new"] += 1

    # ----- sessions --------------------------------------------------------

    def new_session(self):
        tok = secrets.token_urlsafe(24)
        with self.lock:
            self.data["sessions"][tok] = now_ms()
            self.touch()
        return tok

    def valid_session(self, tok):
        with self.lock:
            return bool(tok) and tok in self.data["sessions"]

    def end_session(self, tok):
        with self.lock:
            if self.data["sessions"].pop(tok, None) is not None:
                self.touch()

    # ----- catalogue -------------------------------------------------------

    def search(self, q="", category="", status="", sort="", per=24, page=1):
        with self.lock:
            d = self.data
            rows = [d["products"][i] for i in d["order"]]
        q = fa_digits_to_ascii(q.strip())[:100]
        if q:
            ql = q.lower()
            sc = q[1:] if q.startswith("#") else q
            rows = [p for p in rows if ql in p["name"].lower() or ql in p.get("nameEn", "").lower()
                    or ql in p["code"].lower() or p["shortCode"] == q or (sc and p["shortCode"] == sc)]
        if category:
            rows = [p for p in rows if category in (p["categoryId"], p["subcategoryId"])]
        if status == "in_stock":
            rows = [p for p in rows if p["quantity"] > 0]
        elif status == "out_of_stock":
            rows = [p for p in rows if p["quantity"] <= 0]
        keys = {
            "name": (lambda p: (p["name"], p["id"]), False),
            "oldest": (lambda p: (p["createdAt"], p["id"]), False),
            "updated": (lambda p: (p["updatedAt"], p["createdAt"], p["id"]), True),
            "price_asc": (lambda p: (p["price"], p["id"]), False),
            "price_desc": (lambda p: (p["price"], p["id"]), True),
            "stock_asc": (lambda p: (p["quantity"], p["id"]), False),
            "stock_desc": (lambda p: (p["quantity"], p["id"]), True),
        }
        key, rev = keys.get(sort, (lambda p: (p["createdAt"], p["id"]), True))
        rows = sorted(rows, key=key, reverse=rev)
        total = len(rows)
        start = per * (page - 1) if page >= 1 else 0
        return copy.deepcopy(rows[start:start + per]), total

    def product(self, pid):
        with self.lock:
            p = self.data["products"].get(pid)
            return copy.deepcopy(p) if p else None

    def _changed_product(self, p):
        d = self.data
        rev = self.bump()
        p["updatedAt"] = catalogue.iso(now_ms())
        d["prod_rev"][p["id"]] = rev

    def update_product(self, pid, body):
        """Panel edit of one product; only the fields a panel edits."""
        with self.lock:
            p = self.data["products"].get(pid)
            if not p:
                return None
            for k in ("name", "nameEn", "code", "shortCode", "categoryId", "subcategoryId", "unit", "status"):
                if k in body:
                    p[k] = txt(body[k])
            for k in ("price", "quantity"):
                if k in body:
                    p[k] = whole(body[k])
            if body.get("newImage"):
                p["imageVersion"] = p.get("imageVersion", 1) + 1
                p["image"] = catalogue.image_path(SITE_ID, pid, p["imageVersion"])
                p["images"] = [p["image"]]
            self._changed_product(p)
            self.touch()
            out = copy.deepcopy(p)
        self.notify("products", id=pid)
        return out

    def create_product(self, body):
        with self.lock:
            d = self.data
            pid = new_id()
            ms = now_ms()
            p = {"id": pid, "name": txt(body.get("name")) or "محصول تازه", "nameEn": txt(body.get("nameEn")),
                 "code": txt(body.get("code")), "shortCode": txt(body.get("shortCode")),
                 "categoryId": txt(body.get("categoryId")), "subcategoryId": txt(body.get("subcategoryId")),
                 "price": whole(body.get("price")), "quantity": whole(body.get("quantity")),
                 "unit": "عدد", "status": "active", "createdAt": catalogue.iso(ms),
                 "updatedAt": catalogue.iso(ms), "imageVersion": 1,
                 "image": catalogue.image_path(SITE_ID, pid, 1)}
            p["images"] = [p["image"]]
            d["products"][pid] = p
            d["order"].append(pid)
            d["prod_rev"][pid] = self.bump()
            self.touch()
            out = copy.deepcopy(p)
        self.notify("products", id=pid)
        return out

    def delete_product(self, pid):
        with self.lock:
            d = self.data
            if pid not in d["products"]:
                return False
            del d["products"][pid]
            d["order"].remove(pid)
            d["prod_rev"].pop(pid, None)
            d["deleted"][pid] = self.bump()
            self.touch()
        self.notify("products", id=pid)
        return True

    def create_category(self, body):
        with self.lock:
            d = self.data
            c = {"id": new_id(), "name": txt(body.get("name")) or "دسته تازه", "nameEn": txt(body.get("nameEn")),
                 "parentId": txt(body.get("parentId")), "order": len(d["categories"])}
            d["categories"].append(c)
            d["cat_rev"] = self.bump()
            self.touch()
        self.notify("categories")
        return c

    def assign_codes(self):
        with self.lock:
            d = self.data
            used = {p["shortCode"] for p in d["products"].values() if p["shortCode"]}
            n, assigned = 100, 0
            for pid in d["order"]:
                p = d["products"][pid]
                if p["shortCode"]:
                    continue
                while str(n) in used:
                    n += 1
                p["shortCode"] = str(n)
                used.add(p["shortCode"])
                self._changed_product(p)
                assigned += 1
            if assigned:
                self.touch()
        if assigned:
            self.notify("products")
        return assigned

    # ----- pull ------------------------------------------------------------

    def pull(self, since):
        """A full pull when `since` is None, else the changes after it.
        Gives the answer as JSON text, made under the lock without a copy:
        a benchmark catalogue is large."""
        with self.lock:
            d = self.data
            cursor = d["rev"]
            if since is None:
                prods = [d["products"][i] for i in d["order"]]
            else:
                prods = [d["products"][i] for i in d["order"] if d["prod_rev"].get(i, 0) > since]
            ans = {
                "success": True,
                "full": since is None,
                "server_time": now_ms(),
                "cursor": cursor,
                "products": prods,
                "categories": d["categories"],
                "has_shift": d["shift"] is not None,
                "shift": d["shift"],
                "vat": VAT,
                "shopBase": self.shop_base(),
            }
            # The complete id list goes with every full pull, and with an
            # incremental one only when something was deleted since: that
            # is how the app learns of deletions.
            if since is None or any(r > since for r in d["deleted"].values()):
                ans["product_ids"] = d["order"]
            if since is not None:
                ans["cats_changed"] = d["cat_rev"] > since
            # Escaped non-ASCII: three times faster to make for a big catalogue.
            return json.dumps(ans), cursor, len(prods)

    def shop_base(self):
        return self.origin + "/shop/" + SITE_ID

    # ----- register --------------------------------------------------------

    def sale_lines(self, data):
        items = data.get("items")
        lines, index = [], {}
        if not isinstance(items, list):
            return lines
        for it in items:
            if not isinstance(it, dict):
                continue
            pid = txt(it.get("product_id")).strip()
            q = whole(it.get("qty"))
            if not pid or q <= 0:
                continue
            size, color = txt(it.get("size")).strip(), txt(it.get("color")).strip()
            key = (pid, size.lower(), color.lower())
            if key in index:
                index[key]["qty"] += q
                continue
            p = self.data["products"].get(pid)
            price = whole(it["price"]) if "price" in it else (p["price"] if p else 0)
            name = txt(it.get("name")) or (p["name"] if p else "")
            line = {"product_id": pid, "name": name, "price": price, "qty": q}
            if size or color:
                line.update(size=size, color=color)
            index[key] = line
            lines.append(line)
        for ln in lines:
            ln["sum"] = ln["price"] * ln["qty"]
        return lines

    def _need_shift(self, lang):
        raise Conflict(409, {"success": False, "need_shift": True, "message": text("need_shift", lang)})

    def apply(self, kind, data, ref, by, at, lang):
        """Applies one register operation; returns (code, response) or
        raises Conflict. Caller holds the lock."""
        d = self.data
        sh = d["shift"]
        if not isinstance(data, dict):
            raise Conflict(400, {"success": False, "message": text("bad_input", lang)})
        if kind == "shift_open":
            if sh is not None:
                return 200, {"success": True, "already": True, "shift": copy.deepcopy(sh)}
            o = round2(num(data.get("opening")))
            d["last_number"] += 1
            t = empty_totals()
            t["expected"] = o
            sh = {"id": new_id(), "number": d["last_number"], "status": "open", "opened_at": at,
                  "opened_by": by, "opening": o, "closed_at": 0, "closed_by": "", "note": "",
                  "totals": t, "expected": o, "entries": [], "client_ref": ref}
            d["shift"] = sh
            self.notify("pos_shift")
            return 200, {"success": True, "shift": copy.deepcopy(sh), "message": text("opened", lang)}
        if kind == "shift_close":
            if sh is None:
                self._need_shift(lang)
            k = round2(num(data.get("counted")))
            sh.update(status="closed", closed_at=at, closed_by=by, note=txt(data.get("note")),
                      counted=k, diff=round2(k - sh["expected"]))
            d["shifts"].insert(0, sh)
            d["shift"] = None
            self.notify("pos_shift")
            return 200, {"success": True, "shift": None, "closed": copy.deepcopy(sh),
                         "message": text("closed", lang)}
        if kind == "cash":
            if sh is None:
                self._need_shift(lang)
            a = round2(num(data.get("amount")))
            if a <= 0:
                raise Conflict(400, {"success": False, "message": text("bad_amount", lang)})
            typ = "in" if data.get("type") == "in" else "out"
            e = {"id": new_id(), "type": typ, "kind": txt(data.get("kind")), "amount": a,
                 "note": txt(data.get("note")), "by": by, "at": at, "undone": False}
            sh["entries"].append(e)
            t = sh["totals"]
            if typ == "in":
                t["pay_in"] = round2(t["pay_in"] + a)
                self._expected(sh, a)
            else:
                t["pay_out"] = round2(t["pay_out"] + a)
                self._expected(sh, -a)
            d["entry_refs"][ref] = e["id"]
            self.notify("pos_shift")
            return 200, {"success": True, "id": e["id"], "entry": copy.deepcopy(e), "shift": copy.deepcopy(sh),
                         "message": text("cash", lang)}
        if kind == "cash_undo":
            if sh is None:
                self._need_shift(lang)
            eid = txt(data.get("id"))
            eid = d["entry_refs"].get(eid, eid)
            e = next((x for x in sh["entries"] if x["id"] == eid), None)
            if e is None:
                raise Conflict(404, {"success": False, "message": text("no_entry", lang)})
            if e["undone"]:
                raise Conflict(409, {"success": False, "message": text("undone", lang)})
            e["undone"] = True
            t = sh["totals"]
            if e["type"] == "in":
                t["pay_in"] = round2(t["pay_in"] - e["amount"])
                self._expected(sh, -e["amount"])
            else:
                t["pay_out"] = round2(t["pay_out"] - e["amount"])
                self._expected(sh, e["amount"])
            self.notify("pos_shift")
            return 200, {"success": True, "shift": copy.deepcopy(sh), "message": text("undo", lang)}
        if kind == "sale":
            if sh is None:
                self._need_shift(lang)
            lines = self.sale_lines(data)
            if not lines:
                raise Conflict(400, {"success": False, "message": text("empty_cart", lang)})
            s = sum(ln["sum"] for ln in lines)
            disc = min(max(whole(data.get("discount")), 0), s)
            total = s - disc
            pay = txt(data.get("pay")) or "cash"
            if pay == "cheque":
                cash, card = 0, 0
            else:
                cash, card = whole(data.get("cash")), whole(data.get("card"))
                if not cash and not card:
                    cash, card = (0, total) if pay == "card" else (total, 0)
            t = sh["totals"]
            t["sales"] += 1
            t["items_total"] += s
            t["discounts"] += disc
            t["total"] += total
            t["net"] += total
            t["cash"] += cash
            t["card"] += card
            if pay == "cheque":
                t["cheque"] = t.get("cheque", 0) + total
            if VAT["enabled"]:
                t["vat"] = round2(t["vat"] + total * VAT["rate"] / (100.0 + VAT["rate"]))
            self._expected(sh, cash)
            rev = self.bump()
            for ln in lines:
                p = d["products"].get(ln["product_id"])
                if p:
                    p["quantity"] -= ln["qty"]
                    p["updatedAt"] = catalogue.iso(now_ms())
                    d["prod_rev"][p["id"]] = rev
            d["order_seq"] += 1
            order = {"id": new_id(), "number": d["order_seq"], "status": "paid", "source": "pos",
                     "shift_id": sh["id"], "items": lines, "items_total": s, "discount": disc,
                     "total": total, "pay": pay, "cash": cash, "card": card, "by": by,
                     "created_at": at, "createdAt": catalogue.iso(at), "client_ref": ref,
                     "customer": txt(data.get("customer"))}
            d["orders"].insert(0, order)
            self.notify("orders")
            self.notify("products")
            return 200, {"success": True, "id": order["id"], "order_number": order["number"],
                         "order": copy.deepcopy(order), "lines": copy.deepcopy(lines), "total": total,
                         "shift": copy.deepcopy(sh), "message": text("sold", lang)}
        raise Conflict(400, {"success": False, "message": text("unknown_kind", lang)})

    @staticmethod
    def _expected(sh, delta):
        e = round2(sh["expected"] + delta)
        sh["expected"] = e
        sh["totals"]["expected"] = e

    def _undo_point(self, data):
        """A function that puts back everything `apply` may change for this
        operation. Caller holds the lock."""
        d = self.data
        saved = {k: copy.copy(d[k]) for k in ("shifts", "orders", "entry_refs")}
        saved.update({k: d[k] for k in ("rev", "last_number", "order_seq")})
        saved["shift"] = copy.deepcopy(d["shift"])
        # A sale changes only the products it names (the catalogue may be big).
        items = data.get("items") if isinstance(data, dict) else None
        pids = {txt(it.get("product_id")).strip() for it in items if isinstance(it, dict)} \
            if isinstance(items, list) else set()
        prods = {pid: copy.deepcopy(d["products"][pid]) for pid in pids if pid in d["products"]}
        revs = {pid: d["prod_rev"][pid] for pid in prods if pid in d["prod_rev"]}

        def undo():
            d.update(saved)
            d["products"].update(prods)
            for pid in prods:
                d["prod_rev"].pop(pid, None)
            d["prod_rev"].update(revs)
        return undo

    def run_op(self, ref, kind, data, by, at, lang, meta=None, source="push"):
        """Applies an operation once per client reference. A repeat gets the
        stored result again and is only counted."""
        with self.lock:
            d = self.data
            known = d["ops"].get(ref)
            if known is not None:
                known["received"] += 1
                known["last_at"] = now_ms()
                self.touch()
                return copy.deepcopy(known["result"])
            if self.refuse > 0 and source == "push":
                self.refuse -= 1
                code, resp, status, refused = 409, {"success": False, "message": text("refused", lang)}, "conflict", True
            else:
                refused = False
                undo = self._undo_point(data)
                try:
                    code, resp = self.apply(kind, data, ref, by, at, lang)
                    status = "ok"
                except Conflict as c:
                    undo()
                    code, resp, status = c.code, c.body, "conflict"
                except BaseException:
                    # A fault part-way (a time out of range, a number too
                    # big): nothing of the operation stays, so a retry under
                    # the same reference is not counted twice.
                    undo()
                    raise
            server_id = txt(resp.get("id")) if status == "ok" else ""
            if status == "ok" and not server_id and kind in ("shift_open", "shift_close"):
                s = resp.get("shift") or resp.get("closed") or {}
                server_id = txt(s.get("id"))
            result = {"client_ref": ref, "status": status, "server_id": server_id, "response": resp, "code": code}
            d["ops"][ref] = {"kind": kind, "received": 1, "applied": status == "ok", "status": status,
                             "refused_by_control": refused, "server_id": server_id, "data": data,
                             "source": source, "meta": meta or {}, "first_at": now_ms(), "last_at": now_ms(),
                             "result": result}
            d["op_order"].append(ref)
            if status == "ok":
                self.note_applied(["op", ref])
            self.touch()
            return copy.deepcopy(result)

    # ----- idempotent panel writes -------------------------------------------

    def idem_begin(self, key, method, path, headers, body):
        """Returns (answer or None). None means: apply now, then idem_end."""
        with self.lock:
            w = self.data["idem"].get(key)
            if w is not None:
                w["received"] += 1
                w["repeats"].append({"at": now_ms(), "headers": headers})
                self.touch()
                if key in self.inflight:
                    return 409, {"success": False, "idem_pending": True, "message": text("pending", "fa")}
                return w["status"], copy.deepcopy(w["answer"])
            self.data["idem"][key] = {"key": key, "method": method, "path": path, "headers": headers,
                                      "body": body, "received": 1, "applied": False, "first_at": now_ms(),
                                      "repeats": [], "status": 0, "answer": None}
            self.inflight.add(key)
            self.touch()
            return None

    def idem_end(self, key, status, answer):
        with self.lock:
            w = self.data["idem"].get(key)
            self.inflight.discard(key)
            if w is None:
                return
            if status >= 500:
                # Not applied: the next try with the key may apply it.
                del self.data["idem"][key]
            else:
                w.update(status=status, answer=answer, applied=200 <= status < 300)
            self.touch()

    # ----- reads -----------------------------------------------------------

    def section(self, name):
        with self.lock:
            d = self.data
            if name == "staff":
                return {"success": True, "staff": copy.deepcopy(STAFF), "total": len(STAFF)}
            if name == "overview":
                return {"success": True, "products": len(d["products"]), "orders": len(d["orders"]),
                        "sales_total": sum(o["total"] for o in d["orders"]), "shop": SHOP_NAME}
            if name == "my-access":
                return {"success": True, "role": "owner", "all": True}
            items = copy.deepcopy(d["sections"].get(name, []))
            return {"success": True, "section": name, "items": items, "total": len(items)}

    def section_write(self, name, method, body):
        with self.lock:
            lst = self.data["sections"].setdefault(name, [])
            item = dict(body) if isinstance(body, dict) else {"value": body}
            item.setdefault("id", new_id())
            if method == "DELETE":
                lst[:] = [x for x in lst if x.get("id") != item["id"]]
            else:
                lst[:] = [x for x in lst if x.get("id") != item["id"]] + [item]
            self.note_applied(["section", name, item["id"]])
            self.touch()
        self.notify(name.replace("-", "_").replace("/", "_"))
        return {"success": True, "id": item["id"], "message": text("saved", "fa")}

    def orders(self, page, per):
        with self.lock:
            lst = self.data["orders"]
            start = per * (page - 1) if page >= 1 else 0
            return {"success": True, "orders": copy.deepcopy(lst[start:start + per]), "total": len(lst),
                    "page": max(page, 1), "per": per}

    def order(self, oid):
        with self.lock:
            o = next((x for x in self.data["orders"] if x["id"] == oid), None)
            return copy.deepcopy(o)

    def report(self, sid):
        with self.lock:
            d = self.data
            if sid == "current":
                sh = d["shift"]
            else:
                sh = next((x for x in d["shifts"] if x["id"] == sid), None)
                if sh is None and d["shift"] and d["shift"]["id"] == sid:
                    sh = d["shift"]
            if sh is None:
                return None
            sales = [o for o in d["orders"] if o["shift_id"] == sh["id"]]
            return {"success": True, "shift": copy.deepcopy(sh), "orders": copy.deepcopy(sales),
                    "vat_enabled": VAT["enabled"], "vat_rate": VAT["rate"], "vat_trn": VAT["trn"]}

    def history(self, page, per=20):
        with self.lock:
            d = self.data
            lst = ([d["shift"]] if d["shift"] else []) + d["shifts"]
            start = per * (page - 1) if page >= 1 else 0
            return {"success": True, "shifts": copy.deepcopy(lst[start:start + per]), "total": len(lst),
                    "page": max(page, 1), "per": per}

    # ----- update file -------------------------------------------------------

    ANY = "_any"

    def set_update_file(self, name, data, version):
        """Keeps the bytes served under /static/apps/<name>; without a name
        they answer every name there."""
        import hashlib
        if name and not re.match(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,100}$", name):
            return None
        fname = name or self.ANY
        path = os.path.join(self.dir, "apps", fname)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
        with self.lock:
            self.data["update"]["files"][fname] = {"size": len(data)}
            if version:
                self.data["update"]["version"] = version
            self.touch()
        return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "version": version}

    def update_path(self, name):
        with self.lock:
            files = self.data["update"]["files"]
            if name and name in files:
                fname = name
            elif name and self.ANY in files:
                fname = self.ANY
            else:
                return None
        path = os.path.join(self.dir, "apps", fname)
        return path if os.path.exists(path) else None

    def update_version(self):
        with self.lock:
            return self.data["update"]["version"]
