"""Helpers for the dictra-local tests: start the service on a free loopback
port, craft and sign requests independently of the C++ client (with
tests/support/wire_oracle.py, Python's standard library only), synthesise
speech with flite and sox, and score recognition by word error rate.

Everything here talks only to the service the test started on 127.0.0.1,
with a time limit on every step.
"""

import base64
import http.client
import json
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

# The request's wire format, written once for every Python test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wire_oracle  # noqa: E402

SERVICE = os.environ.get("DICTRA_LOCAL_BIN", "")
SECRET_ID = "AKIDlocalTest0123456789"
SECRET_KEY = "kT9pLq2vX7sWm4Zr8yNc3bHd6fJg1aQe"

START_TIMEOUT = 120  # seconds; loading the model dominates
REQUEST_TIMEOUT = 120
# How long a test waits for a condition it needs (a decoder taken, requests
# in line, answers in) before it fails naming it: far more than a loaded
# machine takes, so that only a condition that never comes fails.
WAIT_TIMEOUT = 60


def wait_until(condition, what, timeout=WAIT_TIMEOUT, pause=0.01, detail=None):
    """Polls condition() until it returns something true, which it returns;
    past the timeout, fails with what was awaited (and detail(), if given)."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise AssertionError("waited %g s for %s%s" % (timeout, what, ": " + detail() if detail else ""))
        time.sleep(pause)


def has_test_seam():
    """Whether this dictra-local has the test seam (--test-hold-dir): an older
    build refuses the option before it looks at --listen."""
    if not hasattr(has_test_seam, "known"):
        env = dict(os.environ, OMBREL_SECRET_ID=SECRET_ID, OMBREL_SECRET_KEY=SECRET_KEY)
        proc = subprocess.run([SERVICE, "--test-hold-dir", tempfile.gettempdir(), "--listen", "no-port"],
                              capture_output=True, text=True, timeout=30, env=env)
        has_test_seam.known = "--listen must be" in proc.stderr
    return has_test_seam.known


class Service:
    """A dictra-local process on 127.0.0.1 with a port of its own choosing.

    workers=None leaves --workers to its default; cpus, a set of CPU
    numbers, pins the service to them (taskset). With seam=True the service
    runs with its test seam (--test-hold-dir): hold() makes a decoder that
    takes a request wait until release(), and wait_for() waits on the pool's
    and the memory budget's state (see dictra-local/test_seam.h)."""

    def __init__(self, workers=1, args=(), env_extra=None, secret_id=SECRET_ID, secret_key=SECRET_KEY,
                 state_dir=None, seam=False, cpus=None):
        if not SERVICE:
            raise RuntimeError("DICTRA_LOCAL_BIN is not set")
        self.tmp = tempfile.mkdtemp(prefix="dictra-local-test-")
        self.stderr_path = os.path.join(self.tmp, "service.log")
        self.state_dir = state_dir or os.path.join(self.tmp, "state")
        self.workers = workers
        self.args = list(args)
        self.seam_dir = os.path.join(self.tmp, "seam") if seam else None
        self.cpus = cpus  # the CPUs it may run on (taskset), or None: the test's own
        self.env = dict(os.environ)
        self.env.pop("OMBREL_SECRET_ID", None)
        self.env.pop("OMBREL_SECRET_KEY", None)
        if secret_id is not None:
            self.env["OMBREL_SECRET_ID"] = secret_id
        if secret_key is not None:
            self.env["OMBREL_SECRET_KEY"] = secret_key
        self.env.update(env_extra or {})
        self.proc = None
        self.port = None
        self.ca = None
        self.ready_line = None

    @property
    def host(self):
        return "localhost:%d" % self.port

    def start(self):
        cmd = [SERVICE, "--listen", "127.0.0.1:0", "--state-dir", self.state_dir]
        if self.workers is not None:
            cmd += ["--workers", str(self.workers)]
        if self.seam_dir:
            os.makedirs(self.seam_dir, exist_ok=True)
            cmd += ["--test-hold-dir", self.seam_dir]
        cmd += self.args
        if self.cpus:
            cmd = ["taskset", "-c", ",".join(str(c) for c in sorted(self.cpus))] + cmd  # which execs the service
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._stderr, env=self.env, cwd=self.tmp)
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise RuntimeError("dictra-local did not get ready within %d s" % START_TIMEOUT)
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    self.stop()
                    raise RuntimeError("dictra-local ended before it was ready: " + self.log())
                line += chunk
        self.ready_line = line.decode("ascii").rstrip("\n")
        m = re.fullmatch(r"listening on https://localhost:(\d+) ca=(/\S+)", self.ready_line)
        if not m:
            self.stop()
            raise RuntimeError("unexpected ready line: %r" % self.ready_line)
        self.port = int(m.group(1))
        self.ca = m.group(2)
        return self

    # --- The test seam ---------------------------------------------------

    def hold(self):
        """From now on a decoder that takes a request waits before decoding it."""
        with open(os.path.join(self.seam_dir, "hold"), "wb"):
            pass

    def release(self):
        """Decoders in the hold go on, and later ones do not wait."""
        try:
            os.unlink(os.path.join(self.seam_dir, "hold"))
        except FileNotFoundError:
            pass

    def state(self):
        """The seam's state line as a dict of ints, e.g. {"busy": 1, "waiting": 2, ...}."""
        try:
            with open(os.path.join(self.seam_dir, "state")) as f:
                line = f.read()
        except FileNotFoundError:
            return {}
        return {k: int(v) for k, v in (item.split("=") for item in line.split())}

    def wait_for(self, what=None, condition=None, timeout=WAIT_TIMEOUT, **fields):
        """Waits until the state has these field values (and condition(state)
        holds); returns the state. Fails naming what it waited for, with the
        last state seen."""
        def met():
            now = self.state()
            if now and all(now.get(k) == v for k, v in fields.items()) and (condition is None or condition(now)):
                return now
            return None
        what = what or " ".join("%s=%s" % kv for kv in fields.items())
        return wait_until(met, what, timeout, detail=lambda: "state is %r" % self.state())

    def accepting(self):
        """Whether the service still accepts connections."""
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.seam_dir:
            self.release()  # held decoders would keep it from ending
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if getattr(self, "_stderr", None):
            self._stderr.close()
            self._stderr = None

    def log(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def context(self):
        return ssl.create_default_context(cafile=self.ca)

    def connect(self, timeout=REQUEST_TIMEOUT):
        return http.client.HTTPSConnection("localhost", self.port, context=self.context(), timeout=timeout)

    def exchange(self, body, host=None, content_type="application/x-www-form-urlencoded", method="POST",
                 target="/", extra_headers=(), timeout=REQUEST_TIMEOUT, conn=None):
        """Sends one request with exactly these headers (on conn, a connection
        from connect(), when given); returns (status, headers, parsed JSON or raw bytes)."""
        conn = conn or self.connect(timeout)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            if host is not False:
                conn.putheader("Host", host if host is not None else self.host)
            if content_type is not None:
                conn.putheader("Content-Type", content_type)
            body = body if isinstance(body, bytes) else body.encode("latin-1")
            conn.putheader("Content-Length", str(len(body)))
            for name, value in extra_headers:
                conn.putheader(name, value)
            try:
                conn.endheaders(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLEOFError):
                # The service answers a refused body early and closes without
                # reading the rest; its answer is still there to read.
                pass
            resp = conn.getresponse()
            raw = resp.read()
            headers = {k.lower(): v for k, v in resp.getheaders()}
        finally:
            conn.close()
        if headers.get("content-type", "").startswith("application/json"):
            return resp.status, headers, json.loads(raw)
        return resp.status, headers, raw

    def recognise(self, audio, engine="16k", fmt="wav"):
        """Signs and sends a valid file-mode request; returns (status, answer)."""
        params = file_params(audio, engine=engine, fmt=fmt)
        status, _, answer = self.exchange(signed_body(self.host, params))
        return status, answer


# --- Request crafting -------------------------------------------------------

def pct(value):
    """Canonical percent-encoding: letters, digits and -._~ kept, every other byte %XY."""
    return wire_oracle.quote(value).decode("ascii")


def common_params(engine, fmt, source, timestamp=None, audio_key="Ab3dEf6hIj9kLm2n"):
    ts = str(int(time.time()) if timestamp is None else timestamp)
    return {
        "Action": "SentenceRecognition",
        "SecretId": SECRET_ID,
        "Timestamp": ts,
        "Nonce": ts[:4],
        "Version": "2018-05-22",
        "ProjectId": "0",
        "SubServiceType": "2",
        "EngSerViceType": engine,
        "SourceType": source,
        "VoiceFormat": fmt,
        "UsrAudioKey": audio_key,
    }


def file_params(audio, engine="8k", fmt="wav", **kw):
    p = common_params(engine, fmt, "1", **kw)
    p["DataLen"] = str(len(audio))
    p["Data"] = base64.b64encode(audio).decode("ascii")
    return p


def url_params(url, engine="8k", fmt="wav", **kw):
    p = common_params(engine, fmt, "0", **kw)
    p["Url"] = pct(url)  # once before signing; the body then carries it twice encoded
    return p


def sign_string(host, params):
    return wire_oracle.sign_string(host, params).decode("utf-8")


def signature(host, params, key=SECRET_KEY):
    return wire_oracle.signature(key, wire_oracle.sign_string(host, params)).decode("ascii")


def form(pairs):
    """key=pct(value) joined by "&", in byte-wise key order."""
    return wire_oracle.form_pairs(pairs).decode("ascii")


def signed_body(host, params, key=SECRET_KEY):
    return wire_oracle.form_body(host, params, key).decode("ascii")


# --- Audio ------------------------------------------------------------------

def run(cmd, timeout=60):
    subprocess.run(cmd, check=True, timeout=timeout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def speak(text, path16k):
    """flite's slt voice, 16 kHz mono 16-bit WAV."""
    run(["flite", "-voice", "slt", "-t", text, "-o", path16k])


def to_mp3(src, dst):
    run(["sox", "-R", src, "-r", "16000", "-c", "1", dst])


def to_8k_with_noise(src, dst, seed_dir):
    """8 kHz with a little white noise mixed in; sox -R keeps the noise the same on every run."""
    speech = os.path.join(seed_dir, "speech8k.wav")
    noise = os.path.join(seed_dir, "noise8k.wav")
    run(["sox", "-R", src, "-r", "8000", speech])
    duration = subprocess.run(["soxi", "-D", speech], check=True, timeout=30, capture_output=True,
                              text=True).stdout.strip()
    run(["sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", noise, "synth", duration, "whitenoise", "vol", "0.005"])
    run(["sox", "-R", "-m", "-v", "1", speech, "-v", "1", noise, dst])


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- Scoring ----------------------------------------------------------------

def words(text):
    return re.findall(r"[a-z']+", text.lower())


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def word_error_rate(pairs):
    """Total word edits over total reference words, for (reference, hypothesis) pairs."""
    errors = sum(edit_distance(words(r), words(h)) for r, h in pairs)
    total = sum(len(words(r)) for r, _ in pairs)
    return errors / total
