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


class Service:
    """A dictra-local process on 127.0.0.1 with a port of its own choosing."""

    def __init__(self, workers=1, args=(), env_extra=None, secret_id=SECRET_ID, secret_key=SECRET_KEY,
                 state_dir=None):
        if not SERVICE:
            raise RuntimeError("DICTRA_LOCAL_BIN is not set")
        self.tmp = tempfile.mkdtemp(prefix="dictra-local-test-")
        self.stderr_path = os.path.join(self.tmp, "service.log")
        self.state_dir = state_dir or os.path.join(self.tmp, "state")
        self.workers = workers
        self.args = list(args)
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
        cmd = [SERVICE, "--listen", "127.0.0.1:0", "--state-dir", self.state_dir,
               "--workers", str(self.workers)] + self.args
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

    def stop(self):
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
                 target="/", extra_headers=(), timeout=REQUEST_TIMEOUT):
        """Sends one request with exactly these headers; returns (status, headers, parsed JSON or raw bytes)."""
        conn = self.connect(timeout)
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
