"""Loads the demo shop's register in Debian's headless Chromium, signed in,
for a screenshot or the rendered DOM.

Chromium on Linux trusts the certificates of its NSS database, not the
system store, so each run gets a fresh home folder whose NSS database
trusts the development CA: the certificate is verified as usual.
"""

import os
import shutil
import subprocess
import tempfile

import server
from shop import SITE_ID


def chromium():
    for name in ("chromium", "chromium-browser"):
        p = shutil.which(name)
        if p:
            return p
    return None


def available():
    return chromium() is not None and shutil.which("certutil") is not None


def signed_in_url(origin, lang="", tab=""):
    nxt = "/store?site=" + SITE_ID + ("%26lang=" + lang if lang else "") + ("%23" + tab if tab else "")
    return origin + "/dev-login?next=" + nxt


def _home(tmp):
    home = os.path.join(tmp, "home")
    db = os.path.join(home, ".pki", "nssdb")
    os.makedirs(db)
    subprocess.run(["certutil", "-d", "sql:" + db, "-N", "--empty-password"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["certutil", "-d", "sql:" + db, "-A", "-t", "C,,", "-n", "morvane-devshop",
                    "-i", os.path.join(server.tls_dir(), "ca.crt")], check=True)
    return home


def run(url, *extra, width=1366, height=900, budget_ms=1500, timeout=90):
    """Runs Chromium once on `url`; returns its standard output."""
    exe = chromium()
    if exe is None:
        raise RuntimeError("chromium is not installed (scripts/setup installs it)")
    tmp = tempfile.mkdtemp(prefix="devshop-chromium-")
    try:
        env = dict(os.environ, HOME=_home(tmp))
        args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + os.path.join(tmp, "profile"),
                "--window-size=%d,%d" % (width, height), "--virtual-time-budget=%d" % budget_ms,
                "--hide-scrollbars"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start its sandbox as root
        args += list(extra) + [url]
        p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if p.returncode != 0:
            raise RuntimeError("chromium failed (%d): %s" % (p.returncode, p.stderr.decode(errors="replace")[-2000:]))
        return p.stdout.decode("utf-8", "replace")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def screenshot(origin, out, lang="", tab=""):
    run(signed_in_url(origin, lang, tab), "--screenshot=" + os.path.abspath(out))
    return out


def dom(origin, lang="", tab=""):
    return run(signed_in_url(origin, lang, tab), "--dump-dom")


class Page:
    """One Chromium page driven over the DevTools pipe, for checks that
    click through the register."""

    def __init__(self, width=1366, height=900):
        import json
        import threading
        self._json = json
        exe = chromium()
        if exe is None:
            raise RuntimeError("chromium is not installed (scripts/setup installs it)")
        self.tmp = tempfile.mkdtemp(prefix="devshop-chromium-")
        env = dict(os.environ, HOME=_home(self.tmp))
        to_r, self._to_w = os.pipe()      # we write commands, Chromium reads fd 3
        self._from_r, from_w = os.pipe()  # Chromium writes answers on fd 4
        args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + os.path.join(self.tmp, "profile"),
                "--window-size=%d,%d" % (width, height), "--hide-scrollbars", "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")

        def fds():
            # Moved out of the way first: either pipe end may itself be 3 or 4.
            import fcntl
            r, w = fcntl.fcntl(to_r, fcntl.F_DUPFD, 10), fcntl.fcntl(from_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=(3, 4), preexec_fn=fds)
        os.close(to_r)
        os.close(from_w)
        self._id = 0
        self._answers = {}
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._from_r, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._cond:
                    self._answers[None] = True
                    self._cond.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                msg, buf = buf.split(b"\0", 1)
                m = self._json.loads(msg)
                if "id" in m:
                    with self._cond:
                        self._answers[m["id"]] = m
                        self._cond.notify_all()

    def call(self, method, session=False, timeout=30, **params):
        import time
        with self._cond:
            self._id += 1
            mid = self._id
        msg = {"id": mid, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        os.write(self._to_w, self._json.dumps(msg).encode() + b"\0")
        end = time.time() + timeout
        with self._cond:
            while mid not in self._answers:
                if None in self._answers or time.time() > end:
                    raise RuntimeError("chromium did not answer %s" % method)
                self._cond.wait(0.5)
            m = self._answers.pop(mid)
        if "error" in m:
            raise RuntimeError("%s: %s" % (method, m["error"]))
        return m.get("result", {})

    def before_scripts(self, source):
        """Runs `source` in every new document before its own scripts, as
        the desktop app's bound functions are there before the panel's."""
        self.call("Page.addScriptToEvaluateOnNewDocument", session=True, source=source)

    def go(self, url):
        self.call("Page.navigate", session=True, url=url)

    def eval(self, expr):
        r = self.call("Runtime.evaluate", session=True, expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("page error in %r: %s" % (expr, r["exceptionDetails"].get("text")))
        return r["result"].get("value")

    def wait(self, expr, what, tries=300):
        """Polls `expr` until it is truthy; bounded so that a fault fails."""
        import time
        for _ in range(tries):
            try:
                v = self.eval(expr)
            except RuntimeError:
                v = None
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("the page never showed " + what)

    def screenshot(self, out):
        import base64
        data = self.call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(out, "wb") as f:
            f.write(base64.b64decode(data))
        return out

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except RuntimeError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._to_w, self._from_r):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)
