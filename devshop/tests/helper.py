"""Starts a demo shop on free ports with a temporary state folder and talks
to it the way the app does: HTTPS verified against the development CA, the
session cookie of the demo account, JSON bodies."""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSHOP = os.path.dirname(HERE)
sys.path.insert(0, DEVSHOP)

import server  # noqa: E402
from shop import SITE_ID  # noqa: E402


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.raw = status, headers, body

    @property
    def json(self):
        return json.loads(self.raw.decode("utf-8"))


class DemoShop:
    """One running demo shop process."""

    def __init__(self, state=None):
        self.state = state or tempfile.mkdtemp(prefix="devshop-test-")
        subprocess.run([os.path.join(DEVSHOP, "make-ca")], check=True, stderr=subprocess.DEVNULL)
        self.proc = subprocess.Popen([os.path.join(DEVSHOP, "run"), "--port", "0", "--state", self.state],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        second = self.proc.stdout.readline().strip()
        if not first.startswith("https://localhost:") or not second.startswith("control http://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("devshop/run printed %r, %r; stderr: %s" % (first, second, self.proc.stderr.read()))
        self.origin = first
        self.port = int(first.rsplit(":", 1)[1])
        self.control = second.split(" ", 1)[1]
        self.ctx = ssl.create_default_context(cafile=os.path.join(server.tls_dir(), "ca.crt"))
        self.cookie = ""

    def close(self, keep_state=False):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        if not keep_state:
            shutil.rmtree(self.state, ignore_errors=True)

    # ----- HTTPS service -----

    def conn(self, timeout=20):
        return http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=timeout)

    def request(self, method, path, body=None, headers=None, cookie=True, timeout=20):
        h = dict(headers or {})
        if cookie and self.cookie:
            h["Cookie"] = self.cookie
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        c = self.conn(timeout)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return Answer(r.status, r.headers, r.read())
        finally:
            c.close()

    def sign_in(self):
        a = self.request("GET", "/dev-login?next=/store?site=" + SITE_ID, cookie=False)
        assert a.status == 302, a.status
        self.cookie = a.headers["Set-Cookie"].split(";", 1)[0]
        return a

    def api(self, method, endpoint, body=None, headers=None):
        return self.request(method, "/api/store/%s%s" % (SITE_ID, endpoint), body, headers)

    def push(self, *ops):
        a = self.api("POST", "/sync/push", {"ops": list(ops)})
        assert a.status == 200, (a.status, a.raw)
        return a.json

    # ----- control port -----

    def ctl(self, method, path, body=None, raw=None):
        u = urllib.parse.urlsplit(self.control)
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=20)
        try:
            data = raw if raw is not None else (json.dumps(body) if body is not None else None)
            c.request(method, path, body=data)
            r = c.getresponse()
            return r.status, json.loads(r.read().decode("utf-8"))
        finally:
            c.close()

    def mode(self, m):
        st, ans = self.ctl("POST", "/mode", {"mode": m})
        assert st == 200, ans

    def record(self):
        return self.ctl("GET", "/record")[1]


def op(ref, kind, /, **data):
    return {"client_ref": ref, "kind": kind, "live": False, "at": 1797000000000, "local_at": 1797000000000,
            "seq": 1, "server_seen": 0, "shift_ref": "", "data": data}


class ShopTest(unittest.TestCase):
    """One demo shop per test class, reset before every test."""

    @classmethod
    def setUpClass(cls):
        cls.shop = DemoShop()
        cls.shop.sign_in()

    @classmethod
    def tearDownClass(cls):
        cls.shop.close()

    def setUp(self):
        st, _ = self.shop.ctl("POST", "/reset")
        self.assertEqual(st, 200)
