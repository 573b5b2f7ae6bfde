"""What the Python package's tests share: the loopback HTTPS test server
(tests/support/loopback_server.py, which checks every request's signature and
wire format independently of the library), dictra-local (real
recognition), clients pointed at them, and waits on conditions the servers
report rather than on the clock.

Environment (set by tests/python/CMakeLists.txt): PYTHONPATH (the build
tree's package), OMBREL_TEST_PKI_DIR (the test_pki fixture's folder),
DICTRA_LOCAL_BIN (dictra-local, for the recognition tests).
"""
import json
import os
import secrets
import sys
import time

import pytest

import ombrel_dictra

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
from loopback_process import LoopbackProcess  # noqa: E402
PKI = os.environ.get("OMBREL_TEST_PKI_DIR", "")
DICTRA_LOCAL = os.environ.get("DICTRA_LOCAL_BIN", "")
SECRET_ID = "AKIDpyTest" + secrets.token_hex(6)
SECRET_KEY = "pyKey" + secrets.token_hex(16)

# How long a test waits for a condition it needs (a request seen, a thread
# in place) before failing with its name: far more than a loaded machine
# takes, so that only a condition that never comes fails.
WAIT = 60.0


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("waited %g s for %s" % (timeout, what))
        time.sleep(0.01)


class LoopbackServer:
    """loopback_server.py in one mode on a free port, recording every request."""

    def __init__(self, folder, mode="verify"):
        self.records = os.path.join(folder, "records-%s-%s" % (mode, secrets.token_hex(3)))
        self.server = LoopbackProcess(["--mode", mode, "--record-dir", self.records, "--lifetime", "600"], PKI,
                                      SECRET_ID, SECRET_KEY)
        self.proc, self.host = self.server.proc, self.server.host

    def _read(self, kind):
        try:
            names = sorted(n for n in os.listdir(self.records) if n.startswith(kind + "-"))
        except FileNotFoundError:
            return []
        out = []
        for name in names:
            with open(os.path.join(self.records, name)) as f:
                out.append(json.load(f))
        return out

    def requests(self):
        return self._read("request")

    def connections(self):
        return self._read("conn")

    def wait_for_requests(self, count):
        """Until the server has read (and recorded) count requests."""
        return wait_until(lambda: len(self.requests()) >= count and self.requests(),
                          "%d request(s) at %s" % (count, self.host))

    def stop(self):
        self.server.stop()


@pytest.fixture
def server_factory(tmp_path):
    servers = []

    def start(mode="verify"):
        server = LoopbackServer(str(tmp_path), mode)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(server_factory):
    return server_factory("verify")


def make_client(server, **kw):
    kw.setdefault("ca_bundle", os.path.join(PKI, "ca.pem"))
    return ombrel_dictra.Client(SECRET_ID, SECRET_KEY, host=server.host, **kw)


@pytest.fixture
def client_for():
    return make_client


def client_env(server=None, **extra):
    """The environment of a child interpreter that uses the package."""
    env = dict(os.environ, OMBREL_SECRET_ID=SECRET_ID, OMBREL_SECRET_KEY=SECRET_KEY,
               OMBREL_CA_BUNDLE=os.path.join(PKI, "ca.pem"), PYTHONDONTWRITEBYTECODE="1")
    if server is not None:
        env["OMBREL_DICTRA_HOST"] = server.host
    env.update(extra)
    return env


def write_wav(path, seconds=0.2, rate=16000, seed=0):
    """Mono 16-bit noise; each seed gives other bytes, so a digest names its file."""
    import random
    import wave
    rng = random.Random(seed)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(rng.randbytes(int(rate * seconds) * 2))
    return path


@pytest.fixture
def wav(tmp_path):
    return write_wav(tmp_path / "clip.wav")


def sha256_of(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
