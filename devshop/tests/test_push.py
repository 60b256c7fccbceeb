"""sync/push: each operation is applied once per client reference, in batch
order, and refused the way the service refuses."""

import http.client
import os
import ssl
import tempfile
import threading
import unittest

from tests.helper import DemoShop, ShopTest, op

P1 = "a1b2c3d40000000000000002"
P2 = "a1b2c3d40000000000000003"


class PushTest(ShopTest):
    def stock(self, pid):
        return self.shop.api("GET", "/products/" + pid).json["product"]["quantity"]

    def set_stock(self, pid, qty):
        a = self.shop.api("PUT", "/products/" + pid, {"quantity": qty})
        self.assertEqual(a.status, 200)

    def test_repeated_push_applies_once(self):
        self.set_stock(P1, 10)
        batch = [op("open-ref-0001", "shift_open", opening=500),
                 op("sale-ref-0001", "sale", items=[{"product_id": P1, "qty": 2}], pay="cash")]
        first = self.shop.push(*batch)
        again = self.shop.push(*batch)
        self.assertEqual([r["status"] for r in first["results"]], ["ok", "ok"])
        self.assertEqual(first["results"], again["results"])
        self.assertEqual(self.stock(P1), 8)
        rec = self.shop.record()
        counts = {o["client_ref"]: (o["received"], o["applied"]) for o in rec["ops"]}
        self.assertEqual(counts, {"open-ref-0001": (2, True), "sale-ref-0001": (2, True)})
        self.assertEqual(rec["applied"]["orders"], 1)
        self.assertEqual(rec["applied"]["duplicates"], 2)
        orders = self.shop.api("GET", "/orders").json["orders"]
        self.assertEqual(len(orders), 1)
        self.assertEqual(first["results"][1]["server_id"], orders[0]["id"])

    def test_whole_shift_in_one_batch(self):
        res = self.shop.push(
            op("open-ref-0002", "shift_open", opening=500),
            op("cash-in-0002", "cash", amount=120.5, type="in", kind="deposit", note=""),
            op("cash-out-0002", "cash", amount=20.25, type="out", kind="expense", note=""),
            op("sale-card-0002", "sale", items=[{"product_id": P1, "qty": 1, "price": 3000, "name": "a"}], pay="card"),
            op("sale-cash-0002", "sale", items=[{"product_id": P2, "qty": 3, "price": 500, "name": "b"}],
               pay="cash", discount=100),
            op("undo-ref-0002", "cash_undo", id="cash-in-0002"),
            op("close-ref-0002", "shift_close", counted=2000, note="end"))
        self.assertEqual([r["status"] for r in res["results"]], ["ok"] * 7)
        self.assertIsNone(res["shift"])
        closed = res["results"][-1]["response"]["closed"]
        t = closed["totals"]
        self.assertEqual((t["sales"], t["items_total"], t["discounts"], t["total"], t["cash"], t["card"]),
                         (2, 4500, 100, 4400, 1400, 3000))
        self.assertEqual((t["pay_in"], t["pay_out"]), (0.0, 20.25))
        self.assertEqual(closed["expected"], 1879.75)
        self.assertEqual(closed["diff"], 120.25)
        self.assertEqual(closed["status"], "closed")
        entry = closed["entries"][0]
        self.assertTrue(entry["undone"])
        self.assertEqual(res["results"][1]["server_id"], entry["id"])
        hist = self.shop.api("GET", "/pos-shift/history").json
        self.assertEqual(hist["shifts"][0]["id"], closed["id"])
        rep = self.shop.api("GET", "/pos-shift/report?id=" + closed["id"]).json
        self.assertEqual(rep["shift"]["diff"], 120.25)

    def test_refusals(self):
        """What the service refuses, as a conflict with a message and a code."""
        cases = [
            ("sale without shift", [], op("r-sale-0003", "sale", items=[{"product_id": P1, "qty": 1}]), 409),
            ("cash without shift", [], op("r-cash-0003", "cash", amount=5, type="in"), 409),
            ("close without shift", [], op("r-close-0003", "shift_close", counted=0), 409),
            ("empty cart", [op("r-open-0004", "shift_open", opening=0)],
             op("r-sale-0004", "sale", items=[{"product_id": P1, "qty": 0}]), 400),
            ("undo of nothing", [op("r-open-0005", "shift_open", opening=0)],
             op("r-undo-0005", "cash_undo", id="ffffffffffffffffffffffff"), 404),
            ("unknown kind", [], op("r-what-0006", "teleport"), 400),
            ("zero cash", [op("r-open-0007", "shift_open", opening=0)],
             op("r-cash-0007", "cash", amount=0, type="in"), 400),
        ]
        for name, before, bad, code in cases:
            with self.subTest(name):
                self.shop.ctl("POST", "/reset")
                if before:
                    self.shop.push(*before)
                r = self.shop.push(bad)["results"][0]
                self.assertEqual((r["status"], r["code"]), ("conflict", code))
                self.assertFalse(r["response"]["success"])
                self.assertTrue(r["response"]["message"])
                self.assertEqual(self.shop.api("GET", "/orders").json["total"], 0)

    def test_open_while_open_is_already(self):
        self.shop.push(op("open-ref-0008", "shift_open", opening=1))
        r = self.shop.push(op("open-ref-0009", "shift_open", opening=2))["results"][0]
        self.assertEqual(r["status"], "ok")
        self.assertTrue(r["response"]["already"])
        self.assertEqual(r["response"]["shift"]["opening"], 1.0)

    def test_refuse_control(self):
        self.shop.push(op("open-ref-0010", "shift_open", opening=0))
        self.assertEqual(self.shop.ctl("POST", "/refuse", {"count": 2})[0], 200)
        sale = {"items": [{"product_id": P1, "qty": 1}]}
        res = self.shop.push(op("s-ref-0010-1", "sale", **sale), op("s-ref-0010-2", "sale", **sale),
                             op("s-ref-0010-3", "sale", **sale))["results"]
        self.assertEqual([r["status"] for r in res], ["conflict", "conflict", "ok"])
        # A refused operation stays refused when it comes again.
        self.assertEqual(self.shop.push(op("s-ref-0010-1", "sale", **sale))["results"][0]["status"], "conflict")
        self.assertEqual(self.shop.api("GET", "/orders").json["total"], 1)

    def test_dropped_answer_is_applied_once(self):
        self.set_stock(P1, 10)
        self.shop.push(op("open-ref-0011", "shift_open", opening=0))
        self.shop.mode("drop_push_answer")
        sale = op("sale-ref-0011", "sale", items=[{"product_id": P1, "qty": 4}])
        with self.assertRaises((http.client.HTTPException, ConnectionError, ssl.SSLError)):
            self.shop.api("POST", "/sync/push", {"ops": [sale]})
        self.shop.mode("up")
        r = self.shop.push(sale)["results"][0]
        self.assertEqual(r["status"], "ok")
        self.assertEqual(self.stock(P1), 6)
        rec = self.shop.record()
        self.assertEqual(rec["dropped"], 1)
        sale_rec = [o for o in rec["ops"] if o["client_ref"] == "sale-ref-0011"][0]
        self.assertEqual((sale_rec["received"], sale_rec["applied"]), (2, True))

    def test_bad_push_bodies(self):
        for name, body, status in [("not json", "{oops", 400), ("no ops", "{}", 400),
                                   ("ops not a list", '{"ops": {}}', 400), ("array", "[]", 400),
                                   ("nested too deeply", "[" * 100000, 400)]:
            with self.subTest(name):
                a = self.shop.api("POST", "/sync/push", body, {"Content-Type": "application/json"})
                self.assertEqual(a.status, status)
                self.assertTrue(a.json["message"])
        res = self.shop.push({"kind": "sale"}, "text")["results"]
        self.assertEqual([r["status"] for r in res], ["invalid", "invalid"])

    def test_an_operation_that_fails_part_way_leaves_nothing(self):
        """A sale whose order cannot be written (its time has no date) must
        not stay counted in the shift, nor be counted again at each retry."""
        self.set_stock(P1, 10)
        self.shop.push(op("open-ref-0013", "shift_open", opening=0))
        bad = op("sale-ref-0013", "sale", items=[{"product_id": P1, "qty": 1, "price": 100}], pay="cash")
        bad["at"] = 10 ** 20
        for _ in range(3):
            self.assertEqual(self.shop.api("POST", "/sync/push", {"ops": [bad]}).status, 500)
        rec = self.shop.record()
        t = rec["shift"]["totals"]
        self.assertEqual((t["sales"], t["total"], t["cash"], rec["shift"]["expected"]), (0, 0, 0, 0.0))
        self.assertEqual(rec["applied"]["orders"], 0)
        self.assertNotIn("sale-ref-0013", [o["client_ref"] for o in rec["ops"]])
        self.assertEqual(self.stock(P1), 10)

        good = op("sale-ref-0014", "sale", items=[{"product_id": P1, "qty": 1, "price": 100}], pay="cash")
        self.assertEqual(self.shop.push(good)["results"][0]["status"], "ok")
        t = self.shop.record()["shift"]["totals"]
        self.assertEqual((t["sales"], t["total"]), (1, 100))
        self.assertEqual(self.stock(P1), 9)

    def test_a_lone_surrogate_is_kept_and_answered(self):
        """A text with half an emoji ("\\ud83d") has no UTF-8 form; answers
        that hold it, /record included, still go out."""
        self.shop.push(op("open-ref-0015", "shift_open", opening=0))
        res = self.shop.push(op("cash-ref-0015", "cash", amount=5, type="in", note="x\ud83d"))
        self.assertEqual(res["results"][0]["status"], "ok")
        self.assertEqual(res["results"][0]["response"]["entry"]["note"], "x\ud83d")
        rec = self.shop.record()
        self.assertEqual(rec["shift"]["entries"][0]["note"], "x\ud83d")
        self.assertEqual(self.shop.api("GET", "/pos-shift").status, 200)

    def test_concurrent_repeats_apply_once(self):
        self.set_stock(P1, 50)
        self.shop.push(op("open-ref-0012", "shift_open", opening=0))
        sale = op("sale-ref-0012", "sale", items=[{"product_id": P1, "qty": 1}])
        errors = []

        def send():
            try:
                self.shop.push(sale)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
        threads = [threading.Thread(target=send) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(self.stock(P1), 49)

    def test_direct_register_write_with_key(self):
        """The panel's own register call, repeated under the same key."""
        self.shop.api("POST", "/pos-shift/open", {"opening": 100})
        h = {"Idempotency-Key": "direct-key-0013"}
        a = self.shop.api("POST", "/pos-order", {"items": [{"product_id": P1, "qty": 1}], "pay": "card"}, h)
        b = self.shop.api("POST", "/pos-order", {"items": [{"product_id": P1, "qty": 1}], "pay": "card"}, h)
        self.assertEqual((a.status, b.status), (200, 200))
        self.assertEqual(a.json["order_number"], b.json["order_number"])
        self.assertEqual(self.shop.api("GET", "/orders").json["total"], 1)
        closed = self.shop.api("POST", "/pos-shift/close", {"counted": 100})
        self.assertEqual(closed.json["closed"]["totals"]["card"], a.json["total"])
        self.assertEqual(self.shop.api("POST", "/pos-order", {"items": [{"product_id": P1, "qty": 1}]}).status, 409)


class RestartTest(unittest.TestCase):
    """What was applied survives a restart of the shop on the same state."""

    def test_restart_keeps_applied_ops(self):
        first = DemoShop()
        try:
            first.sign_in()
            first.api("PUT", "/products/" + P1, {"quantity": 10})
            batch = [op("open-ref-0401", "shift_open", opening=0),
                     op("sale-ref-0401", "sale", items=[{"product_id": P1, "qty": 3}])]
            before = first.push(*batch)
        finally:
            first.close(keep_state=True)
        second = DemoShop(first.state)
        try:
            second.cookie = first.cookie    # sign-ins survive too
            after = second.push(*batch)
            self.assertEqual(before["results"], after["results"])
            self.assertEqual(second.api("GET", "/products/" + P1).json["product"]["quantity"], 7)
            self.assertEqual(second.api("GET", "/orders").json["total"], 1)
        finally:
            second.close()

    def test_broken_state_is_set_aside(self):
        state = tempfile.mkdtemp(prefix="devshop-test-")
        with open(os.path.join(state, "shop.json"), "w") as f:
            f.write('{"products": [trunc')
        shop = DemoShop(state)
        try:
            shop.sign_in()
            self.assertEqual(shop.api("GET", "/products").json["total"], 320)
            aside = [n for n in os.listdir(state) if n.startswith("shop.json.broken-")]
            self.assertEqual(len(aside), 1)
            with open(os.path.join(state, aside[0])) as f:
                self.assertEqual(f.read(), '{"products": [trunc')
        finally:
            shop.close()
        self.assertIn("set aside", shop.stderr)
