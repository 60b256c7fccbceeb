"""The development CA and the server certificate made by devshop/make-ca."""

import os
import subprocess
import unittest

import server

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), capture_output=True, text=True, check=True).stdout


class TlsTest(unittest.TestCase):
    def setUp(self):
        subprocess.run([os.path.join(HERE, "make-ca")], check=True, stderr=subprocess.DEVNULL)
        self.dir = server.tls_dir()

    def files(self):
        out = {}
        for n in ("ca.crt", "ca.key", "server.crt", "server.key"):
            with open(os.path.join(self.dir, n), "rb") as f:
                out[n] = f.read()
        return out

    def test_certificate_is_for_loopback_only(self):
        crt, ca = os.path.join(self.dir, "server.crt"), os.path.join(self.dir, "ca.crt")
        self.assertIn(": OK", openssl("verify", "-CAfile", ca, crt))
        san = openssl("x509", "-in", crt, "-noout", "-ext", "subjectAltName")
        for name in ("DNS:localhost", "IP Address:127.0.0.1"):
            self.assertIn(name, san)
        nc = openssl("x509", "-in", ca, "-noout", "-ext", "nameConstraints")
        self.assertIn("critical", nc)
        self.assertIn("DNS:localhost", nc)
        self.assertEqual(os.stat(os.path.join(self.dir, "ca.key")).st_mode & 0o077, 0)

    def test_second_run_changes_nothing(self):
        before = self.files()
        subprocess.run([os.path.join(HERE, "make-ca")], check=True, stderr=subprocess.DEVNULL)
        self.assertEqual(self.files(), before)

    @unittest.skipUnless(os.geteuid() == 0, "only root puts the CA into the system trust store")
    def test_ca_is_in_the_bundle_gnutls_reads(self):
        with open(os.path.join(self.dir, "ca.crt")) as f:
            ca = f.read().strip()
        with open("/etc/ssl/certs/ca-certificates.crt") as f:
            self.assertIn(ca, f.read())
