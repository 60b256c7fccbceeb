"""The register in a real browser: Debian's headless Chromium, signed in
with one navigation, verifying the demo shop's certificate through the
development CA. Skipped where Chromium is not installed."""

import base64
import json
import os
import re
import unittest

import browser
from tests.helper import SITE_ID, ShopTest

ARTIFACTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "artifacts", "devshop")

# Stand-ins for the desktop app's bound functions, there before the panel's
# own script as the app's are; each call is noted for the test.
FAKE_APP = """
window.__calls = [];
['mvSetTitle', 'mvSetCaption', 'mvSetHome', 'mvSetIcon', 'mvSelfUpdate', 'mvPrintRaw'].forEach(function (n) {
  window[n] = function () { window.__calls.push([n].concat([].slice.call(arguments))); return Promise.resolve(); };
});
window.mvPrinters = function () { return Promise.resolve([{name: 'Front', default: false}, {name: 'Till', default: true}]); };
"""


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

    def test_a_shift_at_the_register(self):
        self.shop.ctl("POST", "/update-file?version=1.0.30", raw=b"new build")
        page = browser.Page()
        try:
            page.before_scripts(FAKE_APP)
            page.go(browser.signed_in_url(self.shop.origin, "en"))
            page.wait("document.querySelectorAll('.prod').length === 24", "the products")
            calls = page.wait("window.__calls.some(c => c[0] === 'mvSelfUpdate') && window.__calls", "the app calls")
            by = {c[0]: c[1:] for c in calls}
            self.assertEqual(by["mvSetCaption"], ["#6d4aff"])
            self.assertIn("/store?site=" + SITE_ID, by["mvSetHome"][0])
            self.assertEqual(base64.b64decode(by["mvSetIcon"][0])[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(by["mvSelfUpdate"], ["1.0.30"])
            self.assertTrue(by["mvSetTitle"][0])

            def click(sel):
                page.eval("document.querySelector(%s).click()" % json.dumps(sel))

            def setv(el_id, v):
                page.eval("document.getElementById(%s).value = %s" % (json.dumps(el_id), json.dumps(v)))

            # A sale with the register closed is refused and leads to the shift tab.
            click(".prod:not(.out)")
            click("#sell")
            page.wait("!document.getElementById('tab-shift').classList.contains('hidden')", "the shift tab")
            self.assertTrue(page.eval("document.getElementById('toast').textContent"))

            setv("opening", "1000")
            click("#openShift")
            page.wait("!document.getElementById('shiftBox').classList.contains('hidden')", "the open shift")
            setv("cashAmount", "200")
            setv("cashType", "out")
            click("#cashBtn")
            page.wait("document.querySelectorAll('#entries .line').length === 1", "the cash movement")
            click("#entries button")
            page.wait("document.querySelectorAll('#entries .line.undone').length === 1", "the undone movement")

            click("nav.tabs button[data-tab=sell]")
            page.wait("document.querySelectorAll('.prod').length === 24", "the products again")
            click(".prod:not(.out)")
            click(".prod:not(.out)")
            click("#sell")
            page.wait("!document.getElementById('lastSale').classList.contains('hidden')", "the sale")
            click("#printRaw")
            raw = page.wait("(window.__calls.find(c => c[0] === 'mvPrintRaw') || null)", "the receipt")
            self.assertEqual(raw[1], "Till")

            orders = self.shop.api("GET", "/orders").json["orders"]
            self.assertEqual(len(orders), 1)
            # The refused sale kept its cart: one item then, two more now.
            self.assertEqual([i["qty"] for i in orders[0]["items"]], [3])
            self.assertIn(str(orders[0]["number"]), base64.b64decode(raw[2]).decode("utf-8"))

            click("nav.tabs button[data-tab=shift]")
            expected = self.shop.api("GET", "/pos-shift").json["shift"]["expected"]
            self.assertEqual(expected, 1000 + orders[0]["total"])
            setv("counted", str(int(expected) - 50))
            click("#closeShift")
            page.wait("!document.getElementById('shiftOpenBox').classList.contains('hidden')", "the closed register")
            hist = self.shop.api("GET", "/pos-shift/history").json["shifts"]
            self.assertEqual((hist[0]["status"], hist[0]["diff"]), ("closed", -50.0))
            click("nav.tabs button[data-tab=history]")
            page.wait("document.querySelectorAll('#histRows tr').length === 1", "the history")
            os.makedirs(ARTIFACTS, exist_ok=True)
            page.screenshot(os.path.join(ARTIFACTS, "register-history.png"))

            # A product edit is an ordinary panel write.
            click("nav.tabs button[data-tab=products]")
            pid = page.wait("document.querySelector('#prodRows tr') && document.querySelector('#prodRows tr').dataset.id",
                            "the product rows")
            page.eval("document.querySelector('#prodRows tr input.price').value = '4321'")
            click("#prodRows tr button")
            page.wait("fetch('/api/store/%s/products/%s').then(r => r.json()).then(j => j.product.price === 4321)"
                      % (SITE_ID, pid), "the saved edit")
            self.assertEqual([w["method"] for w in self.shop.record()["writes"]], ["PUT"])
        finally:
            page.close()
        kinds = [o["kind"] for o in self.shop.record()["ops"] if o["status"] == "ok"]
        self.assertEqual(kinds, ["shift_open", "cash", "cash_undo", "sale", "shift_close"])

    def test_service_worker_keeps_the_shell_but_not_the_probe(self):
        page = browser.Page()
        try:
            page.go(browser.signed_in_url(self.shop.origin))
            page.wait("document.querySelectorAll('.prod').length === 24", "the products")
            page.wait("navigator.serviceWorker.ready.then(() => !!navigator.serviceWorker.controller)",
                      "a controlling service worker")
            # Loaded again under the worker, so that it sees the pictures.
            page.eval("location.reload()")
            page.wait("document.querySelectorAll('.prod').length === 24 && "
                      "caches.open('mv-imgs-v1').then(c => c.keys()).then(k => k.length >= 24)", "stored images")
            img = page.eval("document.querySelector('.prod img').getAttribute('src')")
            self.shop.mode("unreachable")
            probe = "fetch('/favicon.ico?mvnet=' + Date.now(), {cache: 'no-store'}).then(r => 'status ' + r.status, e => 'failed')"
            self.assertEqual(page.eval(probe), "failed")
            self.assertEqual(page.eval("fetch(%s).then(r => r.status, e => 'failed')" % json.dumps(img)), 200)
            # An offline start: the register's page and script come from the worker.
            page.eval("location.reload()")
            page.wait("document.readyState === 'complete' && !!document.getElementById('saTabSub')"
                      " && !!document.querySelector('nav.tabs button.on')", "the stored register")
            # Still unreachable: a picture the page fetches once the shop is up
            # again would be stored anew and could beat the check below.
            page.eval("navigator.serviceWorker.controller.postMessage({t: 'mv-sw-clear'})")
            page.wait("caches.keys().then(k => k.length === 0)", "emptied caches")
            self.shop.mode("up")
        finally:
            page.close()
