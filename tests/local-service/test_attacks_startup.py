"""dictra-local's refusals before its ready line: a port that is taken,
damaged state, a renewal cut short, and option values that are not finite."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import dictra_local_testlib as t
from attack_support import wav


class StartupRefusalTest(unittest.TestCase):
    """Refusals before the ready line: exit status 2 (1xx for CLI11's own
    parse errors) and a message that names what is wrong."""

    def run_service(self, args, state_dir=None):
        env = dict(os.environ, OMBREL_SECRET_ID=t.SECRET_ID, OMBREL_SECRET_KEY=t.SECRET_KEY)
        cmd = [t.SERVICE, "--workers", "1", "--state-dir", state_dir or self.state] + args
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dictra-startup-")
        self.state = os.path.join(self.dir, "state")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_port_in_use_is_an_error(self):
        with t.Service(workers=1, state_dir=self.state) as first:
            for listen in ("127.0.0.1:%d" % first.port, "localhost:%d" % first.port, "0.0.0.0:%d" % first.port):
                with self.subTest(listen=listen):
                    proc = self.run_service(["--listen", listen])
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(proc.stdout, "")
                    self.assertIn(":%d" % first.port, proc.stderr)
                    self.assertIn("in use", proc.stderr)
            # The first one still has the port to itself.
            self.assertEqual(first.recognise(wav(0.5))[0], 200)

    def test_damaged_state_is_an_error_naming_the_file(self):
        with t.Service(workers=1, state_dir=self.state):
            pass
        names = ["ca.pem", "ca-key.pem", "localhost.pem", "localhost-key.pem"]
        kept = {name: t.read(os.path.join(self.state, name)) for name in names}

        def write(name, data):
            with open(os.path.join(self.state, name), "wb") as f:
                f.write(data)

        cases = [
            # name, damage, file the message names
            ("CA certificate is garbage", lambda: write("ca.pem", b"not a certificate\n"), "ca.pem"),
            ("CA key is garbage", lambda: write("ca-key.pem", b"-----BEGIN PRIVATE KEY-----\nAAAA\n"), "ca-key.pem"),
            ("server certificate cut short", lambda: write("localhost.pem", kept["localhost.pem"][:100]), "localhost.pem"),
            ("server key is the CA's", lambda: write("localhost-key.pem", kept["ca-key.pem"]), "localhost-key.pem"),
            ("CA key missing", lambda: os.unlink(os.path.join(self.state, "ca-key.pem")), "ca-key.pem"),
        ]
        for name, damage, named in cases:
            with self.subTest(name):
                for n, data in kept.items():
                    write(n, data)
                damage()
                before = {n: t.read(os.path.join(self.state, n)) for n in names
                          if os.path.exists(os.path.join(self.state, n))}
                proc = self.run_service(["--listen", "127.0.0.1:0"])
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertIn(os.path.join(os.path.realpath(self.state), named), proc.stderr)
                after = {n: t.read(os.path.join(self.state, n)) for n in names
                         if os.path.exists(os.path.join(self.state, n))}
                self.assertEqual(after, before, "a state file was replaced")

    def test_a_renewal_cut_short_makes_the_certificate_again(self):
        # A start that renewed the CA and was stopped before the localhost
        # pair followed leaves a certificate older than the CA: the next start
        # makes it again. One this CA did not issue and newer than it is still
        # an error naming it.
        with t.Service(workers=1, state_dir=self.state):
            pass
        ca, ca_key = os.path.join(self.state, "ca.pem"), os.path.join(self.state, "ca-key.pem")
        leaf, leaf_key = os.path.join(self.state, "localhost.pem"), os.path.join(self.state, "localhost-key.pem")
        time.sleep(1.1)  # certificates count whole seconds

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=renewed CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        old_leaf = t.read(leaf)
        with t.Service(workers=1, state_dir=self.state) as svc:
            self.assertEqual(svc.recognise(wav(0.5))[0], 200)
        self.assertNotEqual(t.read(leaf), old_leaf)
        openssl("verify", "-CAfile", ca, leaf)

        time.sleep(1.1)
        openssl("req", "-x509", *ec, "-keyout", leaf_key, "-out", leaf, "-days", "30", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost")
        proc = self.run_service(["--listen", "127.0.0.1:0"])
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn(os.path.join(os.path.realpath(self.state), "localhost.pem"), proc.stderr)

    def test_non_finite_option_values_are_refused(self):
        for option in ("--max-audio-seconds", "--max-wait", "--grace", "--min-body-rate", "--min-send-rate",
                       "--rate-window"):
            for value in ("nan", "inf", "-inf", "NaN"):
                with self.subTest(option=option, value=value):
                    proc = self.run_service(["--listen", "127.0.0.1:0", option, value])
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertEqual(proc.stdout, "")
                    self.assertIn(option, proc.stderr)


if __name__ == "__main__":
    unittest.main()
