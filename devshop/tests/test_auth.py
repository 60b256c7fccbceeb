"""Signing in: the session cookie, and 401 for every API path but /api/me
without it."""

import urllib.parse

from tests.helper import SITE_ID, ShopTest

PATHS = ["/api/my-shops", "/api/store/%s/products" % SITE_ID, "/api/store/%s/categories" % SITE_ID,
         "/api/store/%s/pos-shift" % SITE_ID, "/api/store/%s/sync/pull?full=1" % SITE_ID,
         "/api/store/%s/orders" % SITE_ID, "/api/store/%s/live" % SITE_ID, "/api/store/%s/staff" % SITE_ID]


class AuthTest(ShopTest):
    def test_no_cookie_gets_401(self):
        for path in PATHS:
            with self.subTest(path):
                a = self.shop.request("GET", path, cookie=False)
                self.assertEqual(a.status, 401)
                self.assertIs(a.json["success"], False)
        for path in ("/api/store/%s/sync/push" % SITE_ID, "/api/store/%s/pos-order" % SITE_ID,
                     "/api/store/%s/products/a1b2c3d40000000000000002" % SITE_ID):
            with self.subTest(path):
                self.assertEqual(self.shop.request("POST", path, {"ops": []}, cookie=False).status, 401)
        self.assertEqual(self.shop.record()["ops"], [])
        stale = self.shop.request("GET", PATHS[1], headers={"Cookie": "mv_session=forged"}, cookie=False)
        self.assertEqual(stale.status, 401)

    def test_me(self):
        out = self.shop.request("GET", "/api/me", cookie=False)
        self.assertEqual((out.status, out.json["loggedIn"]), (200, False))
        me = self.shop.request("GET", "/api/me").json
        self.assertEqual((me["loggedIn"], me["mobile"]), (True, "09120000000"))
        self.assertTrue(me["fullName"] and me["username"])
        shops = self.shop.request("GET", "/api/my-shops").json["shops"]
        self.assertEqual([s["id"] for s in shops], [SITE_ID])

    def test_other_shop_is_forbidden(self):
        a = self.shop.request("GET", "/api/store/%s/products" % ("0" * 24))
        self.assertEqual(a.status, 403)

    def test_login_form(self):
        bad = self.shop.request("POST", "/login", "mobile=09120000000&password=wrong",
                                {"Content-Type": "application/x-www-form-urlencoded"}, cookie=False)
        self.assertEqual(bad.status, 401)
        self.assertIsNone(bad.headers.get("Set-Cookie"))
        form = urllib.parse.urlencode({"mobile": "۰۹۱۲۰۰۰۰۰۰۰", "password": "demo1234", "next": "/store?site=" + SITE_ID})
        ok = self.shop.request("POST", "/login", form, {"Content-Type": "application/x-www-form-urlencoded"},
                               cookie=False)
        self.assertEqual(ok.status, 303)
        self.assertEqual(ok.headers["Location"], "/store?site=" + SITE_ID)
        cookie = ok.headers["Set-Cookie"]
        for attr in ("HttpOnly", "Secure", "Path=/"):
            self.assertIn(attr, cookie)
        me = self.shop.request("GET", "/api/me", headers={"Cookie": cookie.split(";")[0]}, cookie=False)
        self.assertIs(me.json["loggedIn"], True)

    def test_redirects_stay_on_this_origin(self):
        cases = [("/store?site=" + SITE_ID, "/store?site=" + SITE_ID), ("//evil.example/x", None),
                 ("https://evil.example/", None), ("/\\evil.example", None), ("", None)]
        for nxt, want in cases:
            with self.subTest(nxt):
                a = self.shop.request("GET", "/dev-login?next=" + urllib.parse.quote(nxt), cookie=False)
                self.assertEqual(a.status, 302)
                self.assertEqual(a.headers["Location"], want or "/store?site=" + SITE_ID)

    def test_pages(self):
        self.assertEqual(self.shop.request("GET", "/store?site=" + SITE_ID, cookie=False).status, 302)
        page = self.shop.request("GET", "/store?site=" + SITE_ID)
        self.assertEqual(page.status, 200)
        for needle in (b'id="saTabSub"', b"register.js"):
            self.assertIn(needle, page.raw)
        self.assertIn(b"--pur", self.shop.request("GET", "/static/panel/panel.css").raw)
        js = self.shop.request("GET", "/static/panel/register.js").raw
        for needle in (b"window.showToast", b"window.mvRepaintTab", b"window.mvLiveQueue", b"mvSetTitle"):
            self.assertIn(needle, js)
        sw = self.shop.request("GET", "/desktop-sw.js", cookie=False)
        self.assertEqual(sw.status, 200)
        self.assertEqual(sw.headers["Service-Worker-Allowed"], "/")
        self.assertIn(b"mv-imgs-v1", sw.raw)
        self.assertIn(b"mv-sw-clear", sw.raw)
        head = self.shop.request("HEAD", "/", cookie=False)
        self.assertEqual((head.status, head.raw), (200, b""))
        ico = self.shop.request("GET", "/favicon.ico?mvnet=1", cookie=False)
        self.assertEqual((ico.status, ico.raw[:4]), (200, b"\x00\x00\x01\x00"))
