"""What dictra's end-to-end tests share: recordings written with libraries
other than dictra's own readers, the loopback HTTPS test server
(tests/support/loopback_server.py, which verifies each request's signature
and answers with the digest of the Data it received) on a free port, the
environment pointing dictra at it, and DictraCase, a test case that runs
dictra with a time limit and never lets the key show in what it printed.

Environment: DICTRA_BIN (the program), DICTRA_TEST_PKI_DIR (the test_pki
fixture's folder), DICTRA_LOCAL_BIN (optional: dictra-local),
DICTRA_MAKE_RECORDING (make_recording). Everything listens on 127.0.0.1 and
every step has a time limit.
"""

import contextlib
import hashlib
import json
import os
import random
import re
import secrets
import struct
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback_process import LoopbackProcess  # noqa: E402
DICTRA = os.environ.get("DICTRA_BIN", "")
PKI = os.environ.get("DICTRA_TEST_PKI_DIR", "")
DICTRA_LOCAL = os.environ.get("DICTRA_LOCAL_BIN", "")
MAKE_RECORDING = os.environ.get("DICTRA_MAKE_RECORDING", "")
SECRET_ID = "AKIDcliTest" + secrets.token_hex(6)
SECRET_KEY = "cliKey" + secrets.token_hex(16)
RUN_TIMEOUT = 60
COLUMNS = ["path", "status", "http_status", "answer", "error", "attempts", "ms", "engine", "format", "source",
           "audio_ms", "text"]


# --- Recordings ---------------------------------------------------------------

def write_wav(path, rate, seconds, seed):
    """Mono 16-bit noise: each seed gives different bytes, so a digest names its file."""
    rng = random.Random(seed)
    with open(path, "wb") as f, wave.open(f, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(rng.randbytes(int(rate * seconds) * 2))


def write_mp3(path, rate, seed, scratch):
    source = os.path.join(scratch, "mp3-source-%d.wav" % seed)
    write_wav(source, rate, 0.3, seed)
    subprocess.run(["sox", "-R", source, "-r", str(rate), path], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_recording(path, container, subtype, rate, channels, seconds, freq=440, amplitude=0.5):
    """Any container and sample format, written by libsndfile (tests/cli/make_recording.cpp)."""
    subprocess.run([MAKE_RECORDING, path, container, subtype, str(rate), str(channels), str(seconds), str(freq),
                    str(amplitude)], check=True, timeout=60)


def read_pcm16(path):
    """(rate, channels, sample width, samples) of a WAV, read with Python's own wave module."""
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), list(struct.unpack("<%dh" % (len(frames) // 2),
                                                                                      frames))


def ffprobe_ms(path):
    """The length of a recording's audio stream as ffprobe reads it, in ms."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration",
                          "-of", "csv=p=0", path], check=True, timeout=30, stdout=subprocess.PIPE)
    return float(out.stdout) * 1000


def sine_frequency(samples, rate):
    """From the first and last upward zero crossings (interpolated) of the middle 80%."""
    cut = len(samples) // 10
    part = samples[cut:len(samples) - cut]
    crossings = [i + part[i] / (part[i] - part[i + 1]) for i in range(len(part) - 1) if part[i] < 0 <= part[i + 1]]
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_corpus(root, wav8=0, wav16=0, mp3_8=0, mp3_16=0, seed=0):
    """Nested recordings; returns {path as the walk finds it: (engine, format, digest)}."""
    expected = {}
    n = seed
    for count, kind, rate in ((wav8, "wav", 8000), (wav16, "wav", 16000), (mp3_8, "mp3", 8000), (mp3_16, "mp3", 16000)):
        for i in range(count):
            n += 1
            folder = os.path.join(root, "set%d" % (n % 3), "deeper" if n % 2 else "")
            os.makedirs(folder, exist_ok=True)
            ext = (".WAV" if n % 5 == 0 else ".wav") if kind == "wav" else (".Mp3" if n % 5 == 0 else ".mp3")
            path = os.path.normpath(os.path.join(folder, "rec%03d-%d%s" % (n, rate, ext)))
            if kind == "wav":
                write_wav(path, rate, 0.05 + 0.01 * (n % 4), n)
            else:
                write_mp3(path, rate, n, os.path.dirname(root))
            expected[path] = ("8k" if rate == 8000 else "16k", kind, sha256_file(path))
    return expected


# --- Processes ------------------------------------------------------------------

class TestServer:
    """tests/support/loopback_server.py in echo mode on a free port (each
    answer is the request's own record); records() reads its request log."""

    def __init__(self, tmp, faults=None, delay=0.0, keep_audio=None, hold=None):
        self.tmp = tmp
        self.log = os.path.join(tmp, "server-%s.jsonl" % secrets.token_hex(4))
        args = ["--mode", "echo", "--log", self.log, "--delay", str(delay)]
        if hold:
            args += ["--hold", hold]
        if keep_audio:
            args += ["--keep-audio", keep_audio]
        if faults:
            path = self.log + ".faults.json"
            with open(path, "w") as f:
                json.dump(faults, f)
            args += ["--faults", path]
        self.server = LoopbackProcess(args, PKI, SECRET_ID, SECRET_KEY)
        self.proc, self.host = self.server.proc, self.server.host

    def records(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        self.server.stop(timeout=10)


def dictra_env(host="localhost:1", **overrides):
    env = dict(os.environ, OMBREL_SECRET_ID=SECRET_ID, OMBREL_SECRET_KEY=SECRET_KEY, OMBREL_DICTRA_HOST=host,
               OMBREL_CA_BUNDLE=os.path.join(PKI, "ca.pem"))
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


@contextlib.contextmanager
def killed_if_running(proc):
    """Runs the block; a process it leaves running (a failed assertion, a time-out) is killed."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class DictraCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dictra-cli-test-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server(self, **kw):
        server = TestServer(self.tmp, **kw)
        self.servers.append(server)
        return server

    def assertNoSecret(self, *texts):
        for text in texts:
            data = text if isinstance(text, bytes) else text.encode()
            self.assertNotIn(SECRET_KEY.encode(), data)

    def dictra(self, args, env, stdin=b"", timeout=RUN_TIMEOUT):
        """Runs dictra transcribe; stdout, stderr and the output file must never hold the key."""
        result = subprocess.run([DICTRA] + args, input=stdin, capture_output=True, env=env, timeout=timeout,
                                cwd=self.tmp)
        self.assertNoSecret(result.stdout, result.stderr)
        return result

    def recordings(self, count, seconds, first_seed, rate=8000):
        """count WAV recordings in the folder "in" (in/r00.wav, in/r01.wav, ...); their paths."""
        folder = os.path.join(self.tmp, "in")
        os.makedirs(folder)
        paths = [os.path.join(folder, "r%02d.wav" % i) for i in range(count)]
        for i, path in enumerate(paths):
            write_wav(path, rate, seconds, first_seed + i)
        return paths

    def rows(self, text):
        rows = [json.loads(line) for line in text.splitlines()]
        for row in rows:
            keys = list(row)
            self.assertEqual(keys[:len(COLUMNS)], COLUMNS)
            self.assertIn(keys[len(COLUMNS):], ([], ["path_bytes"], ["segments"], ["segments", "path_bytes"]))
        return rows

    def read_rows(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.assertNoSecret(data)
        self.assertTrue(data.endswith(b"\n") or not data, "the file ends inside a row")
        return self.rows(data.decode())

    def summary(self, stderr):
        lines = stderr.decode().strip().splitlines()
        m = re.fullmatch(r"(\d+) entries: (\d+) ok, (\d+) failed, (\d+) skipped in [\d.]+ s \([\d.]+ per s\)"
                         r"(; passed over .*)?", lines[-1])
        self.assertIsNotNone(m, stderr)
        return tuple(int(g) for g in m.groups()[:4])


def word_edits(a, b):
    """Word-level edit distance (insertions, deletions, substitutions)."""
    row = list(range(len(b) + 1))
    for i, wa in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, wb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (wa != wb))
    return row[-1]
