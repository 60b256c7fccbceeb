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


def signed_in_url(origin, lang=""):
    nxt = "/store?site=" + SITE_ID + ("%26lang=" + lang if lang else "")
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


def screenshot(origin, out, lang=""):
    run(signed_in_url(origin, lang), "--screenshot=" + os.path.abspath(out))
    return out


def dom(origin, lang=""):
    return run(signed_in_url(origin, lang), "--dump-dom")
