"""The test controls, idempotent panel writes, the live stream, images,
the warm-up reads and the update file."""

import http.client
import json
import socket
import ssl
import struct
import threading
import time
import zlib

from tests.helper import SITE_ID, ShopTest, op

P1 = "a1b2c3d40000000000000002"
NETWORK_ERRORS = (http.client.HTTPException, ConnectionError, ssl.SSLError, socket.timeout, OSError)
WARM = ["/overview", "/analytics", "/orders", "/customers", "/club", "/coupons", "/offers", "/reviews",
        "/consults", "/reports", "/waitlist", "/staff", "/staff-requests", "/my-access", "/admins", "/suppliers",
        "/purchases", "/accounting/overview", "/accounting/entries", "/accounting/statement", "/accounting/pnl",
        "/accounting/supplier-items", "/proformas", "/allocation-requests", "/warehouses", "/warehouse/overview",
        "/warehouse/alerts", "/warehouse/inventory", "/warehouse/receipts", "/units", "/trash", "/sales-report",
        "/sales-report/sellers", "/pos-shift/reasons", "/pos-held", "/pos-sellers", "/pos-shift/sellers",
        "/print-stations", "/print-cards", "/contact", "/hero", "/pages", "/badges", "/shipping", "/location",
        "/payment", "/redirects", "/indexnow", "/custom-domain", "/verification", "/courier", "/sms", "/whatsapp",
        "/mcp", "/accent", "/settings/business-type", "/card-image", "/fx-rates", "/ads", "/audit", "/label-data",
        "/backup/info", "/not-found"]


def wait_for(cond, what):
    """Polls the control port; bounded so that a fault fails instead of hanging."""
    for _ in range(500):
        if cond():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class ModeTest(ShopTest):
    def test_error_modes(self):
        for mode, status in [("503", 503), ("500", 500)]:
            with self.subTest(mode):
                self.shop.mode(mode)
                for method, path in [("GET", "/api/me"), ("HEAD", "/"), ("GET", "/favicon.ico")]:
                    self.assertEqual(self.shop.request(method, path).status, status)
                self.assertEqual(self.shop.api("POST", "/sync/push", {"ops": []}).status, status)
        self.shop.mode("up")
        self.assertEqual(self.shop.request("GET", "/api/me").status, 200)

    def test_unreachable_closes_connections(self):
        c = self.shop.conn()
        c.request("GET", "/api/me")
        self.assertEqual(c.getresponse().read()[:1], b"{")
        self.shop.mode("unreachable")
        with self.assertRaises(NETWORK_ERRORS):
            self.shop.request("HEAD", "/")
        # A connection kept open from before gets no answer either.
        with self.assertRaises(NETWORK_ERRORS):
            c.request("GET", "/api/me")
            c.getresponse().read()
        c.close()
        self.shop.mode("up")
        self.assertEqual(self.shop.request("HEAD", "/").status, 200)

    def test_hang_holds_requests_until_the_mode_changes(self):
        out = []

        def call():
            try:
                out.append(self.shop.api("POST", "/sync/push", {"ops": [op("hang-ref-0001", "shift_open")]}).status)
            except NETWORK_ERRORS as e:
                out.append(type(e).__name__)
        self.shop.mode("hang")
        t = threading.Thread(target=call)
        t.start()
        wait_for(lambda: self.shop.ctl("GET", "/health")[1]["held"] == 1, "the held request")
        self.assertEqual(out, [])
        self.shop.mode("up")
        t.join(10)
        self.assertEqual(len(out), 1)
        self.assertNotIsInstance(out[0], int)
        self.assertEqual(self.shop.record()["ops"], [])

    def test_every_mode_reaches_connections_kept_open(self):
        # A browser sends most requests on a connection it keeps open: each
        # fault must reach those, not only new connections.
        write = ("POST", "/api/store/%s/customers" % SITE_ID, json.dumps({"name": "kept"}),
                 {"Idempotency-Key": "kept-open-0001", "Content-Type": "application/json"})
        cases = [("unreachable", write, None), ("503", write, 503), ("500", write, 500),
                 ("hang", write, None), ("drop_push_answer", write, None)]
        for mode, (method, path, body, headers), status in cases:
            with self.subTest(mode):
                self.shop.ctl("POST", "/reset")
                c = self.shop.conn(timeout=10)
                c.request("GET", "/api/me", headers={"Cookie": self.shop.cookie})
                self.assertEqual(c.getresponse().read()[:1], b"{")
                self.shop.mode(mode)
                out = []

                def call():
                    try:
                        c.request(method, path, body=body, headers=dict(headers, Cookie=self.shop.cookie))
                        out.append(c.getresponse().status)
                    except NETWORK_ERRORS as e:
                        out.append(type(e).__name__)
                t = threading.Thread(target=call)
                t.start()
                if mode == "hang":
                    wait_for(lambda: self.shop.ctl("GET", "/health")[1]["held"] == 1, "the held request")
                    self.shop.mode("up")
                t.join(10)
                c.close()
                self.assertEqual(len(out), 1)
                if status is None:
                    self.assertNotIsInstance(out[0], int)
                else:
                    self.assertEqual(out[0], status)
                rec = self.shop.record()
                self.assertEqual(rec["faults"][mode], {"new": 0, "kept": 1})
                # Only the dropped answer's write took effect, once.
                applied = 1 if mode == "drop_push_answer" else 0
                self.assertEqual(len(rec["sections"].get("customers", [])), applied)
                self.assertEqual(len(rec["applied_order"]), applied)
                self.shop.mode("up")

    def test_bad_controls(self):
        cases = [("/mode", {"mode": "sideways"}), ("/mode", {}), ("/refuse", {"count": -1}),
                 ("/refuse", {"count": "2"}), ("/seed", {"products": 1.5}), ("/seed", {"products": 10 ** 7})]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                st, ans = self.shop.ctl("POST", path, body)
                self.assertEqual(st, 400)
                self.assertTrue(ans["error"])
        self.assertEqual(self.shop.ctl("POST", "/mode", raw="not json")[0], 400)
        self.assertEqual(self.shop.ctl("POST", "/mode", raw="[" * 100000)[0], 400)
        self.assertEqual(self.shop.ctl("GET", "/nothing")[0], 404)
        self.assertEqual(self.shop.ctl("GET", "/health")[1]["mode"], "up")

    def test_reset(self):
        self.shop.api("PUT", "/products/" + P1, {"price": 1})
        self.shop.push(op("open-ref-0201", "shift_open", opening=0))
        self.shop.ctl("POST", "/refuse", {"count": 3})
        self.shop.ctl("POST", "/reset")
        rec = self.shop.record()
        self.assertEqual((rec["ops"], rec["writes"], rec["refuse"], rec["shift"]), ([], [], 0, None))
        self.assertNotEqual(self.shop.api("GET", "/products/" + P1).json["product"]["price"], 1)
        self.assertEqual(self.shop.request("GET", "/api/me").json["loggedIn"], True)


class WriteTest(ShopTest):
    def test_idempotency_key_applies_once_and_keeps_sync_headers(self):
        h = {"Idempotency-Key": "0d6c4c2e-1b1e-4b8e-9c1a-4c1f0b2a9e11", "X-Morvane-Seq": "12",
             "X-Morvane-Local-At": "1797000000000", "X-Morvane-Server-Seen": "1796999990000", "X-Client": "t"}
        a = self.shop.api("PUT", "/products/" + P1, {"quantity": 5}, h)
        self.shop.api("POST", "/pos-shift/open", {"opening": 0})
        self.shop.api("POST", "/pos-order", {"items": [{"product_id": P1, "qty": 1}]})
        b = self.shop.api("PUT", "/products/" + P1, {"quantity": 5}, h)
        self.assertEqual((a.status, b.status), (200, 200))
        # The repeat did not set the stock back to 5 after the sale.
        self.assertEqual(self.shop.api("GET", "/products/" + P1).json["product"]["quantity"], 4)
        w = [x for x in self.shop.record()["idempotent_writes"] if x["key"] == h["Idempotency-Key"]][0]
        self.assertEqual((w["received"], w["applied"], w["method"]), (2, True, "PUT"))
        for k in ("X-Morvane-Seq", "X-Morvane-Local-At", "X-Morvane-Server-Seen", "Idempotency-Key"):
            self.assertEqual(w["headers"][k], h[k])
        self.assertEqual(self.shop.api("PUT", "/products/" + P1, {}, {"Idempotency-Key": "bad key!"}).status, 400)

    def test_refused_replay_and_dropped_answer(self):
        self.shop.ctl("POST", "/refuse", {"count": 1})
        h = {"Idempotency-Key": "replay-key-0301", "X-Morvane-Seq": "3"}
        a = self.shop.api("POST", "/coupons", {"code": "OFF10"}, h)
        self.assertEqual(a.status, 409)
        self.assertTrue(a.json["message"])
        self.assertEqual(self.shop.api("POST", "/coupons", {"code": "OFF10"}, h).status, 409)
        self.assertEqual(self.shop.api("GET", "/coupons").json["items"], [])
        self.shop.mode("drop_push_answer")
        h2 = {"Idempotency-Key": "replay-key-0302", "X-Morvane-Seq": "4"}
        with self.assertRaises(NETWORK_ERRORS):
            self.shop.api("POST", "/coupons", {"code": "OFF20"}, h2)
        self.shop.mode("up")
        self.assertEqual(self.shop.api("POST", "/coupons", {"code": "OFF20"}, h2).status, 200)
        self.assertEqual([c["code"] for c in self.shop.api("GET", "/coupons").json["items"]], ["OFF20"])

    def test_bad_write_bodies(self):
        for path in ("/products/" + P1, "/products", "/categories"):
            with self.subTest(path):
                method = "PUT" if path.count("/") == 2 else "POST"
                for body in ("{nope", '{"a":' * 100000):
                    a = self.shop.api(method, path, body, {"Content-Type": "application/json"})
                    self.assertEqual(a.status, 400)
                    self.assertTrue(a.json["message"])
        self.assertEqual(self.shop.api("PUT", "/products/ffffffffffffffffffffffff", {"price": 1}).status, 404)

    def test_pos_codes_assigns_missing_short_codes(self):
        first = self.shop.api("POST", "/pos-codes", {}).json
        self.assertIs(first["success"], True)
        self.assertGreater(first["assigned"], 0)
        self.assertEqual(self.shop.api("POST", "/pos-codes", {}).json["assigned"], 0)


class ReadTest(ShopTest):
    def test_warm_up_reads_answer_json(self):
        self.shop.api("POST", "/pos-shift/open", {"opening": 0})
        self.shop.api("POST", "/pos-order", {"items": [{"product_id": P1, "qty": 1}]})
        for path in WARM:
            with self.subTest(path):
                a = self.shop.api("GET", path)
                self.assertEqual(a.status, 200)
                self.assertIs(a.json["success"], True)
        orders = self.shop.api("GET", "/orders").json["orders"]
        self.assertRegex(orders[0]["id"], r"^[0-9a-f]{24}$")
        self.assertEqual(self.shop.api("GET", "/orders/" + orders[0]["id"]).json["order"]["id"], orders[0]["id"])
        self.assertEqual(self.shop.api("GET", "/no-such-section").status, 404)

    def test_product_queries(self):
        cases = [("?per=5", 5, 320), ("?per=0", 24, 320), ("?per=500", 24, 320), ("?per=200&page=2", 120, 320),
                 ("?q=%23101", 1, 1), ("?q=%DB%B6%DB%B2%DB%B6", 24, 320), ("?q=tea&per=200", None, None),
                 ("?category=c0a000000000000000000011&per=200", None, None), ("?status=out_of_stock&per=200", None, None)]
        for query, n, total in cases:
            with self.subTest(query):
                b = self.shop.api("GET", "/products" + query).json
                self.assertIs(b["success"], True)
                if n is not None:
                    self.assertEqual((len(b["products"]), b["total"]), (n, total))
                self.assertTrue(b["shopBase"])
        teas = self.shop.api("GET", "/products?q=tea&per=200").json["products"]
        self.assertTrue(teas and all("tea" in p["nameEn"].lower() for p in teas))
        outs = self.shop.api("GET", "/products?status=out_of_stock&per=200").json["products"]
        self.assertTrue(outs and all(p["quantity"] <= 0 for p in outs))
        by_price = self.shop.api("GET", "/products?sort=price_asc&per=200").json["products"]
        self.assertEqual([p["price"] for p in by_price], sorted(p["price"] for p in by_price))

    def test_images_are_pngs(self):
        p = self.shop.api("GET", "/products/" + P1).json["product"]
        a = self.shop.request("GET", p["image"], cookie=False)
        self.assertEqual((a.status, a.headers["Content-Type"]), (200, "image/png"))
        raw = a.raw
        self.assertEqual(raw[:8], b"\x89PNG\r\n\x1a\n")
        w, h = struct.unpack(">II", raw[16:24])
        idat_len = struct.unpack(">I", raw[33:37])[0]
        pixels = zlib.decompress(raw[41:41 + idat_len])
        self.assertEqual(len(pixels), h * (1 + 3 * w))
        other = self.shop.request("GET", p["image"].replace(P1, "a1b2c3d40000000000000003"), cookie=False).raw
        self.assertNotEqual(raw, other)
        self.assertEqual(self.shop.request("GET", "/store-files/../etc/passwd", cookie=False).status, 404)

    def test_live_stream_tells_of_changes(self):
        c = self.shop.conn(timeout=10)
        c.request("GET", "/api/store/%s/live" % SITE_ID, headers={"Cookie": self.shop.cookie})
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/event-stream"))
        wait_for(lambda: self.shop.ctl("GET", "/health")[1]["live_streams"] == 1, "the stream")
        self.shop.api("PUT", "/products/" + P1, {"price": 5000})
        seen = []
        while "products" not in seen:
            line = r.fp.readline()
            self.assertTrue(line, "stream ended")
            if line.startswith(b"data: "):
                seen.append(json.loads(line[6:])["t"])
        c.close()

    def test_device_report(self):
        desc = {"app_version": "1.0.29", "computer": "till-1", "tpm": {"present": False}}
        self.assertEqual(self.shop.api("POST", "/sync/device", desc).status, 200)
        self.assertEqual(self.shop.record()["devices"][-1]["body"], desc)
        self.assertEqual(self.shop.api("POST", "/sync/device", [1]).status, 400)

    def test_update_file(self):
        self.assertEqual(self.shop.request("GET", "/static/apps/Morvane.exe?v=1.0.30&t=1").status, 404)
        blob = b"\x7fELF" + b"1.0.30" + bytes(range(256)) * 10
        st, ans = self.shop.ctl("POST", "/update-file?version=1.0.30", raw=blob)
        self.assertEqual((st, ans["size"]), (200, len(blob)))
        a = self.shop.request("GET", "/static/apps/Morvane.exe?v=1.0.30&t=1", cookie=False)
        self.assertEqual((a.status, a.raw), (200, blob))
        self.assertEqual(self.shop.request("GET", "/api/desktop/latest").json["version"], "1.0.30")
        self.assertEqual(self.shop.ctl("POST", "/update-file?name=../x", raw=b"x")[0], 400)
        self.assertEqual(self.shop.record()["downloads"][-1]["size"], len(blob))
