"""A first start of dictra-local killed (SIGKILL) at random moments while it
makes its state directory: the next start must use or complete what it
left, never stop on it. The next start is given a model directory that
does not exist, so it ends right after the state directory is settled (on
the model) instead of loading the recogniser; its files are then checked
with `openssl verify` and Python's ssl (the key belongs to the
certificate). One last start loads the model and serves on a folder that
was killed into.

A state directory written by a newer build, or a state.json that cannot be
read, is refused with a message naming the file."""

import os
import random
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

import dictra_local_testlib as t
from attack_support import wav

RUNS = 80


def env():
    return dict(os.environ, OMBREL_SECRET_ID=t.SECRET_ID, OMBREL_SECRET_KEY=t.SECRET_KEY)


def start_without_model(state):
    return subprocess.run([t.SERVICE, "--listen", "127.0.0.1:0", "--workers", "1", "--state-dir", state,
                           "--model-dir", "/nonexistent-model"], capture_output=True, text=True, timeout=60,
                          env=env())


def usable(state):
    """The CA, the localhost certificate it signed, and the key that belongs to it."""
    ca, cert, key = (os.path.join(state, n) for n in ("ca.pem", "localhost.pem", "localhost-key.pem"))
    verify = subprocess.run(["openssl", "verify", "-CAfile", ca, cert], capture_output=True, text=True, timeout=30)
    if verify.returncode != 0:
        return "openssl verify: " + verify.stdout + verify.stderr
    try:
        ssl.create_default_context(ssl.Purpose.CLIENT_AUTH).load_cert_chain(cert, key)
    except (ssl.SSLError, OSError) as e:
        return "the key does not load with its certificate: %s" % e
    return None


class KilledFirstStartTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dictra-crash-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_every_next_start_uses_or_completes_the_state(self):
        rng = random.Random(int(os.environ.get("DICTRA_CRASH_SEED", "19")))
        # The kills fall anywhere in the time a first start takes to make
        # its state and stop on the model (about 15 ms here), and a little past it.
        spans = []
        for n in range(3):
            started = time.monotonic()
            self.assertIn("model", start_without_model(os.path.join(self.dir, "timed-%d" % n)).stderr)
            spans.append(time.monotonic() - started)
        kill_within = 1.5 * min(spans)
        refused = []
        last = None
        for run in range(RUNS):
            state = os.path.join(self.dir, "state-%d" % run)
            first = subprocess.Popen([t.SERVICE, "--listen", "127.0.0.1:0", "--workers", "1", "--state-dir", state],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
            time.sleep(rng.uniform(0, kill_within))
            first.send_signal(signal.SIGKILL)
            first.wait(timeout=30)
            again = start_without_model(state)
            if "model" not in again.stderr:
                refused.append((run, again.stderr.strip()))
                continue
            problem = usable(state)
            self.assertIsNone(problem, "run %d: %s" % (run, problem))
            self.assertEqual(sorted(n for n in os.listdir(state) if n.endswith((".new", ".tmp"))), [],
                             "run %d left temporary files" % run)
            last = state
        print("%d of %d starts after a first start killed within %.0f ms were refused on the state directory"
              % (len(refused), RUNS, 1000 * kill_within), flush=True)
        self.assertEqual(refused, [])
        with t.Service(workers=1, state_dir=last) as svc:
            self.assertEqual(svc.recognise(wav(0.5))[0], 200)

    def test_a_newer_or_unreadable_state_file_is_named(self):
        state = os.path.join(self.dir, "state")
        self.assertIn("model", start_without_model(state).stderr)
        path = os.path.join(os.path.realpath(state), "state.json")
        cases = [
            ("newer format", b'{"format": 2}\n', "newer"),
            ("not JSON", b"format=1\n", "cannot be read"),
            ("no format", b"{}\n", "cannot be read"),
        ]
        for name, content, says in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(content)
                proc = start_without_model(state)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(path, proc.stderr)
                self.assertIn(says, proc.stderr)


if __name__ == "__main__":
    unittest.main()
