"""The register in a real browser: Debian's headless Chromium, signed in
with one navigation, verifying the demo shop's certificate through the
development CA. Skipped where Chromium is not installed."""

import os
import re
import unittest

import browser
from tests.helper import SITE_ID, ShopTest

ARTIFACTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "artifacts", "devshop")


@unittest.skipUnless(browser.available(), "chromium and certutil are not installed")
class BrowserTest(ShopTest):
    def test_register_shows_products(self):
        first = self.shop.api("GET", "/products?per=24").json["products"]
        dom = browser.dom(self.shop.origin)
        self.assertEqual(len(re.findall(r'class="prod[ "]', dom)), 24)
        self.assertIn(first[0]["name"], dom)
        self.assertIn('id="saTabSub"', dom)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = browser.screenshot(self.shop.origin, os.path.join(ARTIFACTS, "register.png"))
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        pages = [r["path"] for r in self.shop.record()["requests"]]
        self.assertIn("/store?site=" + SITE_ID, pages)
