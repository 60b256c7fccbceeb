"""sync/pull: a full pull carries the whole catalogue and its id list; an
incremental one carries what changed after the cursor."""

from tests.helper import ShopTest, op

P1 = "a1b2c3d40000000000000002"
P2 = "a1b2c3d40000000000000005"


class PullTest(ShopTest):
    def pull(self, query):
        a = self.shop.api("GET", "/sync/pull" + query)
        self.assertEqual(a.status, 200, a.raw)
        return a.json

    def test_full_pull(self):
        full = self.pull("?full=1")
        self.assertIs(full["success"], True)
        ids = [p["id"] for p in full["products"]]
        self.assertEqual(len(ids), 320)
        self.assertEqual(full["product_ids"], ids)
        for p in full["products"][:20]:
            for key in ("id", "name", "code", "shortCode", "categoryId", "subcategoryId", "price", "quantity",
                        "createdAt", "updatedAt", "image"):
                self.assertIn(key, p)
            self.assertRegex(p["image"], r"^/store-files/[0-9a-f]{24}/products/[0-9a-f]{24}-\d+\.png$")
            self.assertRegex(p["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertTrue(any(p["nameEn"] for p in full["products"]))
        self.assertGreater(len(full["categories"]), 5)
        self.assertIsInstance(full["cursor"], int)
        self.assertIs(full["has_shift"], False)
        self.assertIsNone(full["shift"])
        self.assertEqual(set(full["vat"]), {"enabled", "rate", "trn"})
        self.assertTrue(full["shopBase"].startswith(self.shop.origin))
        self.assertEqual(self.pull("")["cursor"], full["cursor"])

    def test_incremental_pulls_follow_the_cursor(self):
        c0 = self.pull("?full=1")["cursor"]
        nothing = self.pull("?since=%d" % c0)
        self.assertEqual(nothing["products"], [])
        self.assertNotIn("product_ids", nothing)
        self.assertEqual(nothing["cursor"], c0)

        self.shop.api("PUT", "/products/" + P1, {"price": 777000})
        one = self.pull("?since=%d" % c0)
        self.assertEqual([(p["id"], p["price"]) for p in one["products"]], [(P1, 777000)])
        self.assertGreater(one["cursor"], c0)

        c1 = one["cursor"]
        self.shop.push(op("open-ref-0101", "shift_open", opening=0),
                       op("sale-ref-0101", "sale", items=[{"product_id": P2, "qty": 1}]))
        sold = self.pull("?since=%d" % c1)
        self.assertEqual([p["id"] for p in sold["products"]], [P2])
        self.assertIs(sold["has_shift"], True)
        self.assertEqual(sold["shift"]["totals"]["sales"], 1)

        c2 = sold["cursor"]
        self.assertEqual(self.shop.api("DELETE", "/products/" + P1).status, 200)
        gone = self.pull("?since=%d" % c2)
        self.assertEqual(gone["products"], [])
        self.assertEqual(len(gone["product_ids"]), 319)
        self.assertNotIn(P1, gone["product_ids"])
        # The older cursor sees both changes.
        both = self.pull("?since=%d" % c1)
        self.assertEqual([p["id"] for p in both["products"]], [P2])
        self.assertNotIn(P1, both["product_ids"])

    def test_reset_tells_of_products_made_before_it(self):
        made = self.shop.api("POST", "/products", {"name": "new", "price": 10}).json["id"]
        c0 = self.pull("?full=1")["cursor"]
        self.shop.ctl("POST", "/reset")
        after = self.pull("?since=%d" % c0)
        self.assertEqual(len(after["product_ids"]), 320)
        self.assertNotIn(made, after["product_ids"])

    def test_bad_cursor(self):
        a = self.shop.api("GET", "/sync/pull?since=abc")
        self.assertEqual(a.status, 400)
        self.assertIs(a.json["success"], False)

    def test_seed_and_category_change(self):
        c0 = self.pull("?full=1")["cursor"]
        self.assertEqual(self.shop.ctl("POST", "/seed", {"products": 1500}), (200, {"ok": True, "products": 1500}))
        self.assertEqual(len(self.pull("?full=1")["products"]), 1500)
        inc = self.pull("?since=%d" % c0)
        self.assertEqual(len(inc["products"]), 1500)
        self.assertNotIn("product_ids", inc)
        c1 = inc["cursor"]
        self.shop.ctl("POST", "/seed", {"products": 100})
        smaller = self.pull("?since=%d" % c1)
        self.assertEqual(len(smaller["product_ids"]), 100)
        c1 = smaller["cursor"]
        self.assertIs(inc["cats_changed"], False)
        self.shop.api("POST", "/categories", {"name": "تازه"})
        self.assertIs(self.pull("?since=%d" % c1)["cats_changed"], True)
        self.assertEqual(self.shop.ctl("POST", "/seed", {"products": -1})[0], 400)
