#!/usr/bin/env python3
"""dictra end to end: the program against cli_test_server.py (a loopback
HTTPS server that verifies each request's signature and answers with the
digest of the Data it received) and against dictra-local.

Environment: DICTRA_BIN (the program), DICTRA_TEST_PKI_DIR (the test_pki
fixture's folder), DICTRA_LOCAL_BIN (optional: dictra-local).
Everything listens on 127.0.0.1 and every step has a time limit.
"""

import base64
import contextlib
import csv
import errno
import fcntl
import hashlib
import io
import json
import os
import random
import re
import resource
import secrets
import select
import shlex
import stat
import struct
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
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
    """cli_test_server.py on a free port; records() reads its request log."""

    def __init__(self, tmp, faults=None, delay=0.0, keep_audio=None, hold=None):
        self.tmp = tmp
        self.log = os.path.join(tmp, "server-%s.jsonl" % secrets.token_hex(4))
        cmd = [sys.executable, os.path.join(HERE, "cli_test_server.py"), "--cert", os.path.join(PKI, "server.pem"),
               "--key", os.path.join(PKI, "server.key"), "--log", self.log, "--delay", str(delay)]
        if hold:
            cmd += ["--hold", hold]
        if keep_audio:
            cmd += ["--keep-audio", keep_audio]
        if faults:
            path = self.log + ".faults.json"
            with open(path, "w") as f:
                json.dump(faults, f)
            cmd += ["--faults", path]
        env = dict(os.environ, OMBREL_SECRET_KEY=SECRET_KEY)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"listening on https://localhost:(\d+)\n", line)
        if not m:
            self.stop()
            raise RuntimeError("test server did not start: %r" % line)
        self.host = "localhost:" + m.group(1)

    def records(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc.stdout.close()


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


# --- Tests ------------------------------------------------------------------------

class CorpusTest(DictraCase):
    """~100 recordings in nested folders with --jobs 8: one row each, each its own answer."""

    def test_every_recording_gets_its_own_answer(self):
        corpus = os.path.join(self.tmp, "corpus")
        expected = make_corpus(corpus, wav8=40, wav16=40, mp3_8=8, mp3_16=8)
        with open(os.path.join(corpus, "set1", "notes.txt"), "w") as f:
            f.write("not a recording\n")
        fake = os.path.join(corpus, "set2", "fake.wav")
        with open(fake, "w") as f:
            f.write("plain text behind a .wav name\n")
        disguised = os.path.join(corpus, "set0", "wav-named.mp3")  # a WAV by its bytes
        write_wav(disguised, 8000, 0.05, 999)
        expected[disguised] = ("8k", "wav", sha256_file(disguised))
        url = "https://media.invalid/calls/Greeting.MP3?take=2"

        server = self.server()
        result = self.dictra(["transcribe", "--jobs", "8", "corpus", "-"], dictra_env(server.host),
                             stdin=(url + "\n").encode())
        self.assertEqual(result.returncode, 1, result.stderr)  # fake.wav failed
        rows = {row["path"]: row for row in self.rows(result.stdout.decode())}
        relative = {os.path.relpath(p, self.tmp): v for p, v in expected.items()}
        self.assertEqual(set(rows), set(relative) | {"corpus/set2/fake.wav", url})
        self.assertEqual(len(result.stdout.decode().splitlines()), len(rows))  # one row each, no repeats

        for path, (engine, fmt, digest) in relative.items():
            row = rows[path]
            self.assertEqual((row["status"], row["http_status"], row["error"], row["attempts"]),
                             ("ok", 200, "", 1), path)
            answer = json.loads(row["answer"])
            self.assertEqual((answer["verdict"], answer["sha256"], answer["engine"], answer["format"],
                              answer["source"]), ("ok", digest, engine, fmt, "1"), path)
        fake_row = rows["corpus/set2/fake.wav"]
        self.assertEqual((fake_row["status"], fake_row["attempts"], fake_row["error"]),
                         ("failed", 0, "NotAudio: not a recording dictra can read: unknown format"))
        url_answer = json.loads(rows[url]["answer"])
        self.assertEqual((url_answer["source"], url_answer["url"], url_answer["engine"], url_answer["format"]),
                         ("0", urllib.parse.quote(url, safe=""), "16k", "mp3"))  # Url goes encoded once

        records = server.records()
        self.assertEqual(len(records), len(relative) + 1)  # fake.wav never sent
        self.assertLessEqual(len({r["conn"] for r in records}), 8)  # each worker keeps its connection
        self.assertEqual(self.summary(result.stderr), (len(rows), len(rows) - 1, 1, 0))

    def test_csv_rows_read_back_with_pythons_csv_module(self):
        corpus = os.path.join(self.tmp, "corpus")
        expected = make_corpus(corpus, wav8=3, wav16=3)
        server = self.server()
        out = os.path.join(self.tmp, "rows.csv")
        result = self.dictra(["transcribe", "--format", "csv", "-o", out, "corpus", "corpus/none.wav"],
                             dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, b"")
        with open(out, newline="", encoding="utf-8") as f:
            table = list(csv.reader(f, strict=True))
        self.assertEqual(table[0], COLUMNS)
        rows = {r[0]: r for r in table[1:]}
        self.assertEqual(len(rows), len(table) - 1)
        for path, (_, _, digest) in expected.items():
            row = rows[os.path.relpath(path, self.tmp)]
            self.assertEqual(row[1:3], ["ok", "200"])
            self.assertEqual(json.loads(row[3])["sha256"], digest)  # quotes inside the JSON survive
        missing = rows["corpus/none.wav"]
        self.assertEqual(missing[1], "failed")
        self.assertTrue(missing[4].startswith("FileError: "), missing)


class RetryTest(DictraCase):
    """Resets and 503s are tried again; a 404 and --retries 0 are not."""

    def corpus(self):
        paths = self.recordings(10, 0.05, 100, rate=16000)
        digests = [sha256_file(p) for p in paths]
        faults = {digests[0]: "reset-first", digests[1]: "reset-first", digests[2]: "reset-first",
                  digests[3]: "503-first", digests[4]: "503-first", digests[5]: "404", digests[6]: "503-always"}
        return paths, digests, faults

    def by_name(self, stdout):
        return {os.path.basename(r["path"]): r for r in self.rows(stdout.decode())}

    def test_resets_and_503s_end_ok_on_the_second_try(self):
        paths, digests, faults = self.corpus()
        server = self.server(faults=faults)
        result = self.dictra(["transcribe", "--jobs", "4", "--retries", "2", "-v", "in"], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = self.by_name(result.stdout)
        # -v: each retry under its own entry's path, though four ran at once.
        notes = sorted(line for line in result.stderr.decode().splitlines() if line.startswith("dictra: retrying "))
        self.assertEqual([re.sub(r" after (\w+): .*", r" \1", n) for n in notes],
                         ["dictra: retrying in/r0%d.wav (try 2 of 3) %s" % (i, "TransportError" if i < 3 else
                                                                        "HTTPStatus") for i in range(5)] +
                         ["dictra: retrying in/r06.wav (try %d of 3) HTTPStatus" % k for k in (2, 3)])
        for i in range(5):
            self.assertEqual((rows["r%02d.wav" % i]["status"], rows["r%02d.wav" % i]["attempts"]), ("ok", 2), i)
            self.assertEqual(json.loads(rows["r%02d.wav" % i]["answer"])["sha256"], digests[i])
        for i in range(7, 10):
            self.assertEqual((rows["r%02d.wav" % i]["status"], rows["r%02d.wav" % i]["attempts"]), ("ok", 1), i)
        not_found = rows["r05.wav"]
        self.assertEqual((not_found["status"], not_found["http_status"], not_found["attempts"], not_found["error"]),
                         ("failed", 404, 1, "HTTPStatus: HTTP 404"))
        self.assertEqual(json.loads(not_found["answer"]), {"error": "404"})  # the service's explanation is kept
        busy = rows["r06.wav"]
        self.assertEqual((busy["status"], busy["http_status"], busy["attempts"]), ("failed", 503, 3))
        sent = [r["sha256"] for r in server.records()]
        self.assertEqual([sent.count(d) for d in digests], [2, 2, 2, 2, 2, 1, 3, 1, 1, 1])

    def test_no_retries_leaves_them_failed(self):
        paths, digests, faults = self.corpus()
        server = self.server(faults=faults)
        result = self.dictra(["transcribe", "--retries", "0", "in"], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = self.by_name(result.stdout)
        for i in range(3):
            self.assertEqual(rows["r%02d.wav" % i]["status"], "failed")
            self.assertTrue(rows["r%02d.wav" % i]["error"].startswith("TransportError: "), rows["r%02d.wav" % i])
        for i in (3, 4):
            self.assertEqual((rows["r%02d.wav" % i]["http_status"], rows["r%02d.wav" % i]["attempts"]), (503, 1))
        self.assertEqual(len(server.records()), 10)


class InterruptResumeTest(DictraCase):
    """Ctrl-C cancels the entries in flight, which get no row; --resume sends them and the rest, once."""

    def wait_for_rows(self, path, count, proc, limit=30, holding=b""):
        """Until path has count rows, one of them holding the given bytes."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open(path, "rb") as f:
                    text = f.read()
                    if text.count(b"\n") >= count and holding in text:
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.fail("no %d rows within %d s" % (count, limit))

    def test_interrupt_then_resume_sends_each_recording_ok_once(self):
        paths = self.recordings(24, 0.05, 300)
        digests = {os.path.relpath(p, self.tmp): sha256_file(p) for p in paths}
        flaky = digests["in/r01.wav"]  # fails in the first run (no retries), ok on resume
        server = self.server(faults={flaky: "503-first"}, delay=0.2)
        out = os.path.join(self.tmp, "rows.jsonl")
        env = dictra_env(server.host)
        proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "--retries", "0", "-o", out, "in"],
                                cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with killed_if_running(proc):
            # Entries are prepared by two threads, so r01 need not be among the first rows: wait for its row.
            self.wait_for_rows(out, 4, proc, holding=b'"in/r01.wav"')
            proc.send_signal(signal.SIGINT)
            stdout, stderr = proc.communicate(timeout=30)
        self.assertNoSecret(stdout, stderr)
        self.assertEqual(proc.returncode, 130, stderr)
        first = self.read_rows(out)
        self.assertLess(len(first), 24)
        sent_first = [r["sha256"] for r in server.records()]
        # Each row is of a request the server saw; those in flight at the stop (at most one per job) were
        # cancelled, and are neither rows nor failures.
        self.assertGreaterEqual(len(sent_first), len(first))
        self.assertLessEqual(len(sent_first), len(first) + 2)
        self.assertIn("interrupted", stderr.decode())
        ok_first = {r["path"] for r in first if r["status"] == "ok"}
        self.assertEqual({r["path"] for r in first if r["status"] != "ok"}, {"in/r01.wav"})

        with open(out, "ab") as f:
            f.write(b'{"path": "in/r23.wav", "status": "ok", "ans')  # as if killed mid-row
        result = self.dictra(["transcribe", "--jobs", "3", "--resume", "-o", out, "in"], env)
        self.assertEqual(result.returncode, 0, result.stderr)
        final = self.read_rows(out)
        self.assertEqual(sorted(r["path"] for r in final), sorted(digests))  # each exactly once
        for row in final:
            self.assertEqual(row["status"], "ok", row)
            self.assertEqual(json.loads(row["answer"])["sha256"], digests[row["path"]])
        sent = [r["sha256"] for r in server.records()]
        for path in ok_first:
            self.assertEqual(sent.count(digests[path]), 1, path)  # not sent again
        self.assertEqual(sent.count(flaky), 2)
        self.assertEqual(self.summary(result.stderr), (24, 24 - len(ok_first), 0, len(ok_first)))

    @staticmethod
    def read_stderr_until(proc, needle, limit=20):
        """What the process wrote to its standard error up to and including `needle`."""
        seen = b""
        deadline = time.monotonic() + limit
        while needle not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
                raise AssertionError("no %r on standard error within %d s: %r" % (needle, limit, seen))
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                raise AssertionError("standard error closed before %r: %r" % (needle, seen))
            seen += chunk
        return seen

    def test_a_signal_lets_the_entries_in_flight_finish_and_resume_sends_only_the_rest(self):
        paths = self.recordings(4, 0.05, 400)
        digests = {os.path.relpath(p, self.tmp): sha256_file(p) for p in paths}
        for sig in (signal.SIGINT, signal.SIGTERM):  # Ctrl-C and SIGTERM count alike
            with self.subTest(signal=sig.name):
                hold = os.path.join(self.tmp, "hold-%s" % sig.name)
                open(hold, "w").close()
                server = self.server(hold=hold)
                out = os.path.join(self.tmp, "rows-%s.jsonl" % sig.name)
                env = dictra_env(server.host)
                proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "-o", out, "in"], cwd=self.tmp,
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                with killed_if_running(proc):
                    deadline = time.monotonic() + 20
                    while len(server.records()) < 2 and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertEqual(len(server.records()), 2)  # both answers are held back
                    proc.send_signal(sig)
                    early = self.read_stderr_until(proc, b"Ctrl-C again to cancel them\n")
                    self.assertIn(b"dictra: finishing 2 in flight; Ctrl-C again to cancel them\n", early)
                    os.unlink(hold)  # the answers go out
                    _, stderr = proc.communicate(timeout=30)
                    stderr = early + stderr
                self.assertEqual(proc.returncode, 130, stderr)
                rows = self.read_rows(out)
                self.assertEqual(len(rows), 2)
                self.assertEqual([r["status"] for r in rows], ["ok", "ok"])
                self.assertIn(b"dictra: interrupted; 2 entries not done (--resume goes on)", stderr)
                self.assertEqual(len(server.records()), 2)  # nothing started after the signal

                result = self.dictra(["transcribe", "--jobs", "2", "--resume", "-o", out, "in"], env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(r["path"] for r in self.read_rows(out)), sorted(digests))
                sent = [r["sha256"] for r in server.records()]
                self.assertEqual(sorted(sent), sorted(digests.values()))  # each sent once in all

    def test_a_second_signal_cancels_what_is_in_flight_at_once(self):
        self.recordings(4, 0.05, 400)
        hold = os.path.join(self.tmp, "hold")
        open(hold, "w").close()
        server = self.server(hold=hold)
        out = os.path.join(self.tmp, "rows.jsonl")
        proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "-o", out, "in"], cwd=self.tmp,
                                env=dictra_env(server.host), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with killed_if_running(proc):
            deadline = time.monotonic() + 20
            while len(server.records()) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(len(server.records()), 2)  # both answers are held back
            proc.send_signal(signal.SIGINT)
            early = self.read_stderr_until(proc, b"Ctrl-C again to cancel them\n")
            began = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            _, stderr = proc.communicate(timeout=10)
            took = time.monotonic() - began
            stderr = early + stderr
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertLess(took, 1.5)  # the answers are held until the test ends
        self.assertEqual(self.read_rows(out), [])  # cancelled entries are not failed rows
        self.assertIn(b"dictra: cancelled what was in flight; --resume sends it again\n", stderr)

    @staticmethod
    def writing_to_a_full_pipe(pid):
        """True when one of the process's threads waits in the kernel to write to a pipe."""
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                    if "pipe_write" in f.read():
                        return True
        except OSError:
            pass
        return False

    def test_a_second_signal_ends_at_once_when_rows_cannot_be_written(self):
        # Rows go to a pipe of one page that nobody reads: once it is full, a row waits for the reader, and
        # the first signal cannot end the run; the second ends it at once.
        self.recordings(40, 0.02, 600)
        server = self.server()
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        try:
            proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "in"], cwd=self.tmp,
                                    env=dictra_env(server.host), stdout=write_end, stderr=subprocess.PIPE)
            os.close(write_end)
            write_end = -1
            with killed_if_running(proc):
                deadline = time.monotonic() + 20
                while not self.writing_to_a_full_pipe(proc.pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(self.writing_to_a_full_pipe(proc.pid))
                proc.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                self.assertIsNone(proc.poll())  # the row being written still waits for its reader
                proc.send_signal(signal.SIGINT)
                _, stderr = proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 130, stderr)
            with os.fdopen(read_end, "rb") as f:
                read_end = -1
                written = f.read()
        finally:
            for fd in (read_end, write_end):
                if fd >= 0:
                    os.close(fd)
        self.assertTrue(written.endswith(b"\n"))  # whole rows only, as each goes out in one write
        self.assertGreater(len(self.rows(written.decode())), 2)


class SelectionTest(DictraCase):
    """--shard splits without overlap or gap; --rate spaces the starts."""

    def test_shards_together_take_each_entry_once(self):
        entries = ["corpus/part%d/take-%03d.wav" % (i % 4, i) for i in range(90)]
        entries += ["https://media.invalid/%d.wav" % i for i in range(6)]  # sent as URLs: nothing listens
        seen = []
        for k in range(3):
            out = os.path.join(self.tmp, "shard%d.jsonl" % k)
            result = self.dictra(["transcribe", "--shard", "%d/3" % k, "--retries", "0", "--timeout", "5",
                                  "-o", out, "-"], dictra_env(), stdin="\n".join(entries).encode())
            self.assertEqual(result.returncode, 1, result.stderr)
            rows = self.read_rows(out)
            self.assertGreater(len(rows), 10)  # a hash that sends all to one shard would fail here
            seen += [r["path"] for r in rows]
        self.assertEqual(sorted(seen), sorted(entries))

    def test_rate_spaces_forty_starts_over_two_seconds(self):
        self.recordings(40, 0.02, 500)
        server = self.server()
        began = time.monotonic()
        result = self.dictra(["transcribe", "--jobs", "8", "--rate", "20", "in"], dictra_env(server.host))
        elapsed = time.monotonic() - began
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.rows(result.stdout.decode())), 40)
        self.assertGreaterEqual(elapsed, 1.9)  # 39 gaps of 50 ms; only a lower bound, never an upper one


class TerminalAndUsageTest(DictraCase):
    """Progress only on a terminal; usage and configuration errors send nothing."""

    def under_terminal(self, args, env):
        command = " ".join("'%s'" % a for a in [DICTRA] + args)
        result = subprocess.run(["script", "-q", "-e", "-c", command, "/dev/null"], capture_output=True, env=env,
                                timeout=RUN_TIMEOUT, cwd=self.tmp, stdin=subprocess.DEVNULL)
        self.assertNoSecret(result.stdout, result.stderr)
        return result

    def test_progress_only_on_a_terminal_unless_asked(self):
        self.recordings(6, 0.02, 600)
        server = self.server()
        env = dictra_env(server.host)
        progress = re.compile(rb"\r\d+/6 done, \d+ failed")
        out = ["--force", "-o", os.path.join(self.tmp, "rows.jsonl")]

        tty = self.under_terminal(["transcribe"] + out + ["in"], env)
        self.assertEqual(tty.returncode, 0, tty.stdout)
        self.assertRegex(tty.stdout, progress)
        self.assertRegex(tty.stdout, rb"6 entries: 6 ok, 0 failed, 0 skipped")
        quiet = self.under_terminal(["transcribe", "--no-progress"] + out + ["in"], env)
        self.assertNotRegex(quiet.stdout, progress)
        self.assertRegex(quiet.stdout, rb"6 entries: 6 ok")

        piped = self.dictra(["transcribe"] + out + ["in"], env)
        self.assertEqual(len(piped.stderr.decode().splitlines()), 1, piped.stderr)  # the summary only
        self.assertNotIn(b"\r", piped.stderr)
        asked = self.dictra(["transcribe", "--progress"] + out + ["in"], env)
        self.assertRegex(asked.stderr, progress)

    def test_usage_and_configuration_errors_exit_2_and_send_nothing(self):
        write_wav(os.path.join(self.tmp, "a.wav"), 8000, 0.02, 700)
        with open(os.path.join(self.tmp, "broken.jsonl"), "w") as f:
            f.write('{"path": "a.wav", "status": "ok"}\nnot a row\n{"path": "b.wav", "status": "ok"}\n')
        server = self.server()
        ok = dictra_env(server.host)
        cases = [
            ("no key", [], dict(OMBREL_SECRET_KEY=None), b"OMBREL_SECRET_KEY"),
            ("no id", [], dict(OMBREL_SECRET_ID=""), b"OMBREL_SECRET_ID"),
            ("bad host", [], dict(OMBREL_DICTRA_HOST="not a host"), b"host"),
            ("bad host option", ["--host", "a_b:99999"], {}, b"host"),
            ("missing CA bundle", ["--ca-bundle", "/no/such/ca.pem"], {}, b"CA bundle"),
            ("no jobs", ["--jobs", "0"], {}, b"--jobs"),
            ("too many jobs", ["--jobs", "257"], {}, b"--jobs"),
            ("too many retries", ["--retries", "100"], {}, b"--retries"),
            ("shard past the end", ["--shard", "3/3"], {}, b"--shard"),
            ("resume without a file", ["--resume"], {}, b"--resume"),
            ("unknown engine", ["--engine", "11k"], {}, b"--engine"),
            ("time limit", ["--timeout", "0"], {}, b"--timeout"),
            ("resume of a file that is not ours", ["--resume", "-o", "broken.jsonl"], {}, b"line 2"),
            ("shard auto outside a scheduler", ["--shard", "auto"],
             dict(SLURM_ARRAY_TASK_ID=None, JOB_COMPLETION_INDEX=None), b"SLURM_ARRAY_TASK_ID"),
            ("indexed job without its count", ["--shard", "auto"],
             dict(SLURM_ARRAY_TASK_ID=None, JOB_COMPLETION_INDEX="1", DICTRA_SHARD_COUNT=None), b"DICTRA_SHARD_COUNT"),
            ("resume and force", ["--resume", "--force", "-o", "x.jsonl"], {}, b"--force"),
            ("quiet and verbose", ["-q", "-v"], {}, b"--verbose"),
            ("unknown conversion", ["--convert", "sometimes"], {}, b"--convert"),
        ]
        for name, args, env, message in cases:
            with self.subTest(name):
                removed = [k for k, v in env.items() if v is None]
                env = dict(ok, **{k: v for k, v in env.items() if v is not None})
                for k in removed:
                    env.pop(k, None)
                result = self.dictra(["transcribe"] + args + ["a.wav"], env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, b"")
        self.assertEqual(server.records(), [])
        with open(os.path.join(self.tmp, "broken.jsonl")) as f:
            self.assertIn("not a row", f.read())  # left as it was

    def test_help_and_version(self):
        helped = self.dictra(["transcribe", "--help"], dictra_env())
        self.assertEqual(helped.returncode, 0)
        for word in (b"--jobs", b"--resume", b"--shard", b"130", b"OMBREL_SECRET_KEY"):
            self.assertIn(word, helped.stdout)
        version = self.dictra(["--version"], dictra_env())
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, rb"^dictra \d+\.\d+\.\d+\n$")


class ConversionTest(DictraCase):
    """Every common recording reaches the service as 16-bit mono PCM at 8000 or 16000 Hz, or as it was."""

    # container, sample format, rate, channels, name: sent as is or converted to this rate
    TABLE = [
        ("wav", "s16", 16000, 1, "as-is-16k.wav", "as is", 16000),
        ("wav", "s16", 8000, 1, "as-is-8k.wav", "as is", 8000),
        ("wav", "u8", 8000, 1, "u8-8k.wav", "wav 8000 Hz 1 ch 8-bit", 8000),
        ("wav", "s16", 8000, 2, "stereo-8k.wav", "wav 8000 Hz 2 ch 16-bit", 8000),
        ("wav", "s16", 6000, 1, "slow-6k.wav", "wav 6000 Hz 1 ch 16-bit", 8000),
        ("wav", "s24", 22050, 1, "s24-22k.wav", "wav 22050 Hz 1 ch 24-bit", 16000),
        ("wav", "s32", 44100, 2, "s32-44k.wav", "wav 44100 Hz 2 ch 32-bit", 16000),
        ("wav", "float", 48000, 2, "f32-48k.wav", "wav 48000 Hz 2 ch 32-bit float", 16000),
        ("wav", "double", 96000, 1, "f64-96k.wav", "wav 96000 Hz 1 ch 64-bit float", 16000),
        ("wavex", "s16", 16000, 1, "ext-16k.wav", "wav 16000 Hz 1 ch 16-bit", 16000),
        ("wavex", "s24", 48000, 6, "ext-6ch.WAV", "wav 48000 Hz 6 ch 24-bit", 16000),
        ("flac", "s16", 44100, 2, "cd.flac", "flac 44100 Hz 2 ch 16-bit", 16000),
        ("flac", "s24", 8000, 1, "phone.FLAC", "flac 8000 Hz 1 ch 24-bit", 8000),
        ("vorbis", "s16", 32000, 2, "talk.ogg", "vorbis 32000 Hz 2 ch", 16000),
        ("vorbis", "s16", 11025, 1, "old.oga", "vorbis 11025 Hz 1 ch", 16000),
        ("opus", "s16", 48000, 2, "call.opus", "opus 48000 Hz 2 ch", 16000),
        ("mp3", "s16", 48000, 2, "podcast.mp3", "mp3 48000 Hz 2 ch", 16000),
        ("mp3", "s16", 22050, 1, "memo.mp3", "mp3 22050 Hz 1 ch", 16000),
        ("mp3", "s16", 16000, 1, "as-is-16k.mp3", "as is", 16000),
        ("mp3", "s16", 8000, 1, "as-is-8k.mp3", "as is", 8000),
    ]
    LOSSY = ("vorbis", "opus", "mp3")

    def received(self, folder, digest):
        return read_pcm16(os.path.join(folder, digest))

    @unittest.skipUnless(MAKE_RECORDING, "DICTRA_MAKE_RECORDING is not set")
    def test_each_format_rate_and_sample_format_arrives_in_the_services_form(self):
        os.makedirs(os.path.join(self.tmp, "in"))
        kept = os.path.join(self.tmp, "kept")
        os.makedirs(kept)
        for container, subtype, rate, channels, name, _, _ in self.TABLE:
            make_recording(os.path.join(self.tmp, "in", name), container, subtype, rate, channels, 1.0)
        # Floats beyond full scale, at the same rate (no resampler) and resampled.
        make_recording(os.path.join(self.tmp, "in", "loud-16k.wav"), "wav", "float", 16000, 1, 1.0, 440, 2.0)
        make_recording(os.path.join(self.tmp, "in", "loud-44k.wav"), "wav", "float", 44100, 2, 1.0, 440, 3.0)
        # A FLAC cut to 60 % of its bytes, and recordings without a sample.
        cut = os.path.join(self.tmp, "in", "cut.flac")
        make_recording(cut, "flac", "s16", 44100, 1, 2.0, 0)
        os.truncate(cut, os.path.getsize(cut) * 6 // 10)
        make_recording(os.path.join(self.tmp, "in", "empty.wav"), "wav", "s24", 44100, 1, 0)
        make_recording(os.path.join(self.tmp, "in", "empty-as-is.wav"), "wav", "s16", 16000, 1, 0)
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", os.path.join(self.tmp, "in", "empty.flac"),
                        "trim", "0", "0"], check=True, timeout=30)
        open(os.path.join(self.tmp, "in", "zero-bytes.mp3"), "wb").close()

        server = self.server(keep_audio=kept)
        result = self.dictra(["transcribe", "--jobs", "4", "in"], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = {os.path.basename(r["path"]): r for r in self.rows(result.stdout.decode())}
        for container, subtype, rate, channels, name, source, target in self.TABLE:
            with self.subTest(name):
                row = rows[name]
                self.assertEqual((row["status"], row["source"], row["format"] if source != "as is" else "-"),
                                 ("ok", source, "wav" if source != "as is" else "-"), row)
                self.assertEqual(row["engine"], "8k" if target == 8000 else "16k")
                if source == "as is" and container == "mp3":
                    # Not decoded: the length of its frames, the encoder's delay and padding included, as
                    # ffprobe reads it.
                    self.assertAlmostEqual(row["audio_ms"], ffprobe_ms(os.path.join(self.tmp, "in", name)), delta=1)
                else:
                    self.assertAlmostEqual(row["audio_ms"], 1000, delta=80 if container in self.LOSSY else 1)
                digest = json.loads(row["answer"])["sha256"]
                if source == "as is":
                    self.assertEqual(digest, sha256_file(os.path.join(self.tmp, "in", name)))
                    self.assertEqual(row["format"], container)
                    continue
                got_rate, got_channels, width, samples = self.received(kept, digest)
                self.assertEqual((got_rate, got_channels, width), (target, 1, 2))
                self.assertAlmostEqual(len(samples), target, delta=0.08 * target if container in self.LOSSY else 3)
                self.assertAlmostEqual(sine_frequency(samples, target), 440, delta=4.4)  # within 1 %
                peak = max(abs(v) for v in samples[len(samples) // 4:-len(samples) // 4])
                self.assertAlmostEqual(peak / 32768, 0.5, delta=0.1 if container in self.LOSSY else 0.02)

        for name in ("loud-16k.wav", "loud-44k.wav"):
            with self.subTest(name):
                row = rows[name]
                self.assertEqual(row["status"], "ok", row)
                _, _, _, samples = self.received(kept, json.loads(row["answer"])["sha256"])
                self.assertEqual((max(samples), min(samples)), (32767, -32768))
                clipped = sum(1 for v in samples if v in (32767, -32768))
                self.assertGreater(clipped, len(samples) // 3)  # flat tops, not a wrapped saw
                self.assertLess(max(abs(a - b) for a, b in zip(samples, samples[1:])), 20000)
        for name, kind in (("cut.flac", "DecodeError: "), ("empty.wav", "EmptyAudio: "),
                           ("empty-as-is.wav", "EmptyAudio: "), ("empty.flac", "EmptyAudio: "),
                           ("zero-bytes.mp3", "EmptyAudio: the file is empty")):
            with self.subTest(name):
                self.assertEqual((rows[name]["status"], rows[name]["attempts"]), ("failed", 0))
                self.assertTrue(rows[name]["error"].startswith(kind), rows[name])
        self.assertEqual(len(server.records()), len(self.TABLE) + 2)  # the failed ones never sent
        self.assertTrue(all(r["verdict"] == "ok" for r in server.records()))

    @unittest.skipUnless(MAKE_RECORDING, "DICTRA_MAKE_RECORDING is not set")
    def test_convert_never_and_a_fixed_engine(self):
        make_recording(os.path.join(self.tmp, "cd.wav"), "wav", "s24", 44100, 2, 0.2)
        make_recording(os.path.join(self.tmp, "phone.wav"), "wav", "s16", 8000, 1, 0.2)
        server = self.server()
        never = self.dictra(["transcribe", "--convert", "never", "cd.wav", "phone.wav"], dictra_env(server.host))
        self.assertEqual(never.returncode, 1, never.stderr)
        rows = {r["path"]: r for r in self.rows(never.stdout.decode())}
        self.assertEqual(rows["cd.wav"]["error"],
                         "UnsupportedAudio: wav 44100 Hz, 2 channels, 24-bit: the service takes 16-bit mono PCM WAV "
                         "or MP3 at 8000 or 16000 Hz; use --convert auto")
        self.assertEqual((rows["phone.wav"]["status"], rows["phone.wav"]["source"]), ("ok", "as is"))
        self.assertEqual(len(server.records()), 1)

        kept = os.path.join(self.tmp, "kept")
        os.makedirs(kept)
        server = self.server(keep_audio=kept)
        forced = self.dictra(["transcribe", "--engine", "16k", "phone.wav"], dictra_env(server.host))
        self.assertEqual(forced.returncode, 0, forced.stderr)
        row = self.rows(forced.stdout.decode())[0]
        self.assertEqual((row["engine"], row["source"]), ("16k", "wav 8000 Hz 1 ch 16-bit"))
        rate, _, _, samples = read_pcm16(os.path.join(kept, json.loads(row["answer"])["sha256"]))
        self.assertEqual((rate, len(samples)), (16000, 3200))


class EverydayToolTest(DictraCase):
    """What people expect of a command-line tool, and what an attack run found."""

    def wav(self, name, seed, rate=8000):
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_wav(path, rate, 0.05, seed)
        return path

    def test_text_and_error_columns_and_txt(self):
        self.wav("a.wav", 1)
        self.wav("b.wav", 2)
        server = self.server(faults={sha256_file(os.path.join(self.tmp, "b.wav")): "400-unsupported"})
        env = dictra_env(server.host)
        # The test server answers with the digest it received: a text field of its own shape.
        result = self.dictra(["transcribe", "--text-field", "/sha256", "a.wav", "b.wav"], env)
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = {r["path"]: r for r in self.rows(result.stdout.decode())}
        self.assertEqual(rows["a.wav"]["text"], sha256_file(os.path.join(self.tmp, "a.wav")))
        self.assertEqual(rows["b.wav"]["error"], "HTTPStatus: HTTP 400 UnsupportedAudio: the recording's sample "
                                                 "rate is 44100 Hz but EngSerViceType \"16k\" needs 16000 Hz")
        self.assertEqual(json.loads(rows["b.wav"]["answer"])["error"]["code"], "UnsupportedAudio")  # exact body
        self.assertEqual(rows["b.wav"]["text"], "")
        default = self.dictra(["transcribe", "a.wav"], env)
        self.assertEqual(self.rows(default.stdout.decode())[0]["text"], "")  # no "result" in this answer

        txt = self.dictra(["transcribe", "--format", "txt", "--text-field", "/sha256", "a.wav", "b.wav"], env)
        self.assertEqual(txt.returncode, 1)
        self.assertEqual(txt.stdout.decode(), "a.wav\t%s\n" % sha256_file(os.path.join(self.tmp, "a.wav")))
        self.assertIn("dictra: b.wav: HTTPStatus: HTTP 400 UnsupportedAudio: ", txt.stderr.decode())
        for bad in (["--format", "txt", "--resume", "-o", "rows.txt"], ["--text-field", "result"]):
            refused = self.dictra(["transcribe"] + bad + ["a.wav"], env)
            self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn(b"jsonl or csv", self.dictra(["transcribe", "--format", "txt", "--resume", "-o", "r.txt",
                                                    "a.wav"], env).stderr)

    def test_an_output_with_rows_is_never_replaced_unasked(self):
        self.wav("a.wav", 3)
        server = self.server()
        env = dictra_env(server.host)
        out = os.path.join(self.tmp, "rows.jsonl")
        first = self.dictra(["transcribe", "-o", out, "a.wav"], env)
        self.assertEqual(first.returncode, 0, first.stderr)
        with open(out, "rb") as f:
            kept = f.read()
        again = self.dictra(["transcribe", "-o", out, "a.wav"], env)
        self.assertEqual(again.returncode, 2)
        self.assertIn(b"--resume", again.stderr)
        self.assertIn(b"--force", again.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), kept)
        self.assertEqual(len(server.records()), 1)  # nothing sent the second time
        forced = self.dictra(["transcribe", "--force", "-o", out, "a.wav"], env)
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertEqual(len(self.read_rows(out)), 1)

        # Not ours: no line break at all, or a lone cut row.
        for content in (b"x" * 100, kept[:-1]):
            with open(out, "wb") as f:
                f.write(content)
            resumed = self.dictra(["transcribe", "--resume", "-o", out, "a.wav"], env)
            self.assertEqual(resumed.returncode, 2, resumed.stderr)
            self.assertIn(b"no complete row", resumed.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), content)
        self.assertEqual(len(server.records()), 2)

        # A device is written as it is: no lock file beside it, never replaced by a rename.
        devnull = self.dictra(["transcribe", "-o", os.devnull, "a.wav"], env)
        self.assertEqual(devnull.returncode, 0, devnull.stderr)
        self.assertFalse(os.path.exists(os.devnull + ".lock"))
        refused = self.dictra(["transcribe", "--resume", "-o", os.devnull, "a.wav"], env)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"regular file", refused.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat(os.devnull).st_mode))

    def test_a_second_writer_of_the_same_output_is_refused(self):
        for i in range(6):
            self.wav("in/r%d.wav" % i, 10 + i)
        server = self.server(delay=0.5)
        env = dictra_env(server.host)
        out = os.path.join(self.tmp, "rows.jsonl")
        first = subprocess.Popen([DICTRA, "transcribe", "--jobs", "1", "-o", out, "in"], cwd=self.tmp, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while not server.records() and time.monotonic() < deadline:
                time.sleep(0.02)
            second = self.dictra(["transcribe", "--resume", "-o", out, "in"], env)
            self.assertEqual(second.returncode, 2, second.stderr)
            self.assertIn(out.encode(), second.stderr)
            self.assertIn(b"another dictra", second.stderr)
            first.communicate(timeout=30)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        self.assertEqual(first.returncode, 0)
        self.assertEqual(len(self.read_rows(out)), 6)
        self.assertEqual(len(server.records()), 6)
        # The lock is gone with its holder: the next run goes ahead.
        self.assertEqual(self.dictra(["transcribe", "--resume", "-o", out, "in"], env).returncode, 0)

    def test_a_closed_standard_output_ends_quietly_with_141(self):
        self.recordings(40, 0.05, 100)
        server = self.server(delay=0.05)
        proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "in"], cwd=self.tmp,
                                env=dictra_env(server.host), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with killed_if_running(proc):
            proc.stdout.readline()
            proc.stdout.close()  # as `| head -1` does
            stderr = proc.stderr.read()
            proc.wait(timeout=30)
        self.assertEqual(proc.returncode, 141)
        self.assertEqual(stderr, b"")
        self.assertLess(len(server.records()), 40)  # the rest abandoned

    def test_an_output_that_fills_up_stops_the_run_and_resume_finishes_it(self):
        # A file size limit makes the output's writes fail (EFBIG) as a full disk would (ENOSPC), with no
        # privileges: after a few rows the run stops, says why and how many are left, and --resume ends it.
        paths = self.recordings(12, 0.02, 700)
        server = self.server()
        env = dictra_env(server.host)
        probe = self.dictra(["transcribe", "in/r00.wav"], env)
        limit = len(probe.stdout) * 7 // 2  # three rows and a half

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        out = os.path.join(self.tmp, "rows.jsonl")
        result = subprocess.run([DICTRA, "transcribe", "--jobs", "2", "-o", "rows.jsonl", "in"], cwd=self.tmp,
                                env=env, capture_output=True, timeout=RUN_TIMEOUT, preexec_fn=limited)
        self.assertNoSecret(result.stdout, result.stderr)
        self.assertEqual(result.returncode, 1, result.stderr)
        with open(out, "rb") as f:
            whole = f.read().split(b"\n")[:-1]  # the last write may have been cut at the limit
        ok = len(whole)
        self.assertGreaterEqual(ok, 1, result.stderr)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(lines[-2], "dictra: the run stopped: cannot write the output: %s; %d entries not done "
                                    "(free space for rows.jsonl, then --resume finishes them)"
                         % (os.strerror(errno.EFBIG), 12 - ok))
        self.assertRegex(lines[-1], r"^12 entries: %d ok, 0 failed, 0 skipped, %d not done in " % (ok, 12 - ok))

        resumed = self.dictra(["transcribe", "--resume", "-o", "rows.jsonl", "in"], env)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        final = self.read_rows(out)
        self.assertEqual(sorted(r["path"] for r in final), sorted(os.path.relpath(p, self.tmp) for p in paths))
        self.assertTrue(all(r["status"] == "ok" for r in final))
        self.assertEqual(self.summary(resumed.stderr), (12, 12 - ok, 0, ok))

    def test_paths_that_are_not_utf8_resume_exactly(self):
        folder = os.path.join(self.tmp, "in").encode()
        os.makedirs(folder)
        names = [b"caf\xe9.wav", b"caf\xe8.wav", b"plain.wav"]
        for i, name in enumerate(names):
            write_wav(os.path.join(folder, name), 8000, 0.05, 200 + i)
        server = self.server()
        env = dictra_env(server.host)
        for fmt in ("jsonl", "csv"):
            with self.subTest(fmt):
                out = os.path.join(self.tmp, "rows." + fmt)
                first = self.dictra(["transcribe", "--format", fmt, "-o", out, "in"], env)
                self.assertEqual(first.returncode, 0, first.stderr)
                sent = len(server.records())
                again = self.dictra(["transcribe", "--format", fmt, "--resume", "-o", out, "in"], env)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(len(server.records()), sent)  # nothing sent again
                self.assertEqual(self.summary(again.stderr), (3, 0, 0, 3))
                with open(out, "rb") as f:
                    data = f.read()
                if fmt == "csv":
                    for name in names:
                        self.assertIn(b"in/" + name, data)  # the bytes themselves
                else:
                    paths = {base64.b64decode(r["path_bytes"]) if "path_bytes" in r else r["path"].encode()
                             for r in self.rows(data.decode())}
                    self.assertEqual(paths, {b"in/" + n for n in names})

    def test_special_files_fail_at_once_and_the_walk_says_what_it_passed_over(self):
        os.makedirs(os.path.join(self.tmp, "in"))
        self.wav("in/ok.wav", 300)
        os.mkfifo(os.path.join(self.tmp, "in", "pipe.wav"))
        os.mkfifo(os.path.join(self.tmp, "x.wav"))
        os.symlink("gone.wav", os.path.join(self.tmp, "in", "dangling.wav"))
        os.symlink("loop-b.mp3", os.path.join(self.tmp, "in", "loop-a.mp3"))
        os.symlink("loop-a.mp3", os.path.join(self.tmp, "in", "loop-b.mp3"))
        server = self.server()
        env = dictra_env(server.host)
        began = time.monotonic()
        result = self.dictra(["transcribe", "x.wav", "-", "in"], env, stdin=b"x.wav\nin/pipe.wav\n", timeout=20)
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = {r["path"]: r for r in self.rows(result.stdout.decode())}
        self.assertEqual(set(rows), {"x.wav", "in/pipe.wav", "in/ok.wav"})
        for path in ("x.wav", "in/pipe.wav"):
            self.assertEqual(rows[path]["error"], "FileError: %s is not a regular file" % path)
        self.assertRegex(result.stderr.decode().splitlines()[-1],
                         r"; passed over 1 special file, 1 dangling link, 2 symlink loops")
        verbose = self.dictra(["transcribe", "-v", "in"], env, timeout=20)
        for what in (b"in/pipe.wav: a FIFO", b"in/dangling.wav: a dangling symlink", b"in/loop-a.mp3: a symlink loop"):
            self.assertIn(what, verbose.stderr)
        quiet = self.dictra(["transcribe", "-q", "in"], env, timeout=20)
        self.assertEqual(quiet.stderr, b"")

    def test_verbose_names_each_retry_and_its_reason(self):
        path = self.wav("a.wav", 400)
        server = self.server(faults={sha256_file(path): "503-first"})
        result = self.dictra(["transcribe", "-v", "a.wav"], dictra_env(server.host))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"dictra: retrying a.wav (try 2 of 4) after HTTPStatus: HTTP 503", result.stderr)

    @unittest.skipUnless(MAKE_RECORDING, "DICTRA_MAKE_RECORDING is not set")
    def test_dry_run_says_what_would_be_sent_and_sends_nothing(self):
        self.wav("in/as-is.wav", 500)
        make_recording(os.path.join(self.tmp, "in", "cd.flac"), "flac", "s16", 44100, 2, 0.1)
        with open(os.path.join(self.tmp, "in", "notes.mp3"), "w") as f:
            f.write("not audio\n")
        env = dictra_env(OMBREL_SECRET_ID=None, OMBREL_SECRET_KEY=None)  # none needed
        result = self.dictra(["transcribe", "--dry-run", "--shard", "0/1", "in",
                              "https://media.invalid/a.mp3"], env)
        self.assertEqual(result.returncode, 1, result.stderr)  # notes.mp3 would fail
        lines = sorted(result.stdout.decode().splitlines())
        self.assertEqual(lines, sorted([
            "in/as-is.wav\t8k\twav\tas is\t00:00:00.050\t1 piece\t0/1",
            "in/cd.flac\t16k\twav\tconverted from flac 44100 Hz 2 ch 16-bit\t00:00:00.100\t1 piece\t0/1",
            "in/notes.mp3\t-\t-\tfails: NotAudio: not a recording dictra can read: unknown format\t-\t-\t0/1",
            "https://media.invalid/a.mp3\t16k\tmp3\tas is, by URL\t-\t-\t0/1"]))
        os.remove(os.path.join(self.tmp, "in", "notes.mp3"))
        ok = self.dictra(["transcribe", "--dry-run", "in"], env)
        self.assertEqual(ok.returncode, 0, ok.stderr)


class ClusterTest(DictraCase):
    """examples/cluster: each scheduler's command line for every index at once covers each entry once."""

    EXAMPLES = os.path.join(HERE, "..", "..", "examples", "cluster")

    def corpus(self):
        corpus = os.path.join(self.tmp, "recordings")
        os.makedirs(corpus)
        for i in range(30):
            write_wav(os.path.join(corpus, "take-%02d.wav" % i), 8000, 0.03, 600 + i)
        return corpus

    def run_all_at_once(self, commands):
        """Runs (argv, env) pairs together; then the README's merge line, and checks the merged rows."""
        procs = [subprocess.Popen(argv, cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for argv, env in commands]
        for proc in procs:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
            self.assertNoSecret(out, err)
            self.assertEqual(proc.returncode, 0, err)
        with open(os.path.join(self.EXAMPLES, "README.md")) as f:
            merge = [line for line in f.read().splitlines() if line.startswith("cat rows-")]
        self.assertEqual(len(merge), 1)
        merged = subprocess.run(["bash", "-c", merge[0]], cwd=self.tmp, capture_output=True, timeout=30)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        rows = self.read_rows(os.path.join(self.tmp, "rows.jsonl"))
        self.assertEqual(sorted(os.path.basename(r["path"]) for r in rows),
                         sorted("take-%02d.wav" % i for i in range(30)))
        for k in range(len(commands)):
            self.assertGreater(len(self.read_rows(os.path.join(self.tmp, "rows-%d.jsonl" % k))), 0, k)

    def test_the_slurm_array_script_for_every_index_at_once(self):
        with open(os.path.join(self.EXAMPLES, "transcribe.sbatch")) as f:
            script = f.read()
        self.assertIn("#SBATCH --array=1-7:2", script)
        corpus = self.corpus()
        server = self.server()
        commands = []
        for task in (1, 3, 5, 7):  # --array=1-7:2, with what Slurm sets in each task
            env = dictra_env(server.host, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_MIN="1",
                             SLURM_ARRAY_TASK_MAX="7", SLURM_ARRAY_TASK_STEP="2", SLURM_ARRAY_TASK_COUNT="4",
                             SLURM_ARRAY_JOB_ID="4242", SLURM_JOB_ID=str(4242 + task), SLURM_CPUS_PER_TASK="2",
                             DICTRA=DICTRA, RECORDINGS=corpus, OUT=self.tmp)
            commands.append((["bash", "-c", script, "transcribe.sbatch"], env))
        self.run_all_at_once(commands)
        self.assertEqual(len(server.records()), 30)

    def test_the_indexed_job_manifests_command_for_every_index_at_once(self):
        with open(os.path.join(self.EXAMPLES, "transcribe-indexed-job.yaml")) as f:
            manifest = f.read()
        self.assertIn("completionMode: Indexed", manifest)
        completions = int(re.search(r"completions: (\d+)", manifest).group(1))
        count = re.search(r'name: DICTRA_SHARD_COUNT\s+value: "(\d+)"', manifest).group(1)
        self.assertEqual(int(count), completions)
        self.assertIn("secretKeyRef", manifest)
        command = json.loads(re.search(r"command: (\[.*?\])", manifest, re.S).group(1))
        corpus = self.corpus()
        server = self.server()
        commands = []
        for index in range(completions):
            # As the kubelet expands $(VAR) and the volumes mount.
            argv = [DICTRA if a == "dictra" else a.replace("$(JOB_COMPLETION_INDEX)", str(index))
                    .replace("/rows/", self.tmp + "/").replace("/recordings", corpus) for a in command]
            commands.append((argv, dictra_env(server.host, JOB_COMPLETION_INDEX=str(index), DICTRA_SHARD_COUNT=count)))
        self.run_all_at_once(commands)
        self.assertEqual(len(server.records()), 30)


class ManAndCompletionTest(DictraCase):
    """The installed man page renders with transcribe's options; bash completes them."""

    MAN = os.environ.get("DICTRA_MAN_PAGE", "")
    COMPLETION = os.environ.get("DICTRA_COMPLETION", "")

    @unittest.skipUnless(MAN, "DICTRA_MAN_PAGE is not set")
    def test_the_man_page_renders_with_transcribes_options(self):
        result = subprocess.run(["man", "-l", "-P", "cat", self.MAN], capture_output=True, timeout=30,
                                env=dict(os.environ, MANWIDTH="100", LANG="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stderr)
        text = re.sub(r".\x08", "", result.stdout.decode())
        for word in ("dictra", "transcribe", "--convert", "--text-field", "--dry-run", "--shard", "--resume",
                     "141", "OMBREL_SECRET_KEY"):
            self.assertIn(word, text)

    @unittest.skipUnless(COMPLETION, "DICTRA_COMPLETION is not set")
    def test_bash_completes_options_and_values(self):
        def complete(line):
            script = ("source %s\nCOMP_LINE=%s\nCOMP_POINT=${#COMP_LINE}\nread -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                      "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                      "_dictra dictra \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                      "printf '%%s\\n' \"${COMPREPLY[@]}\"\n") % (self.COMPLETION, shlex.quote(line))
            result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                                    timeout=30, cwd=self.tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            return sorted(result.stdout.decode().split())

        self.assertEqual(complete("dictra transcribe --for"), ["--force", "--format"])
        self.assertEqual(complete("dictra tr"), ["transcribe"])
        self.assertEqual(complete("dictra transcribe --format "), ["csv", "jsonl", "txt"])
        self.assertEqual(complete("dictra transcribe --convert n"), ["never"])


class DictraLocalTest(DictraCase):
    """Real recognition: dictra-local hears each recording, files and a URL."""

    SENTENCES = {"in/morning-8k.wav": "good morning how are you today",
                 "in/deep/weather-16k.wav": "the weather is very nice this afternoon",
                 "in/deep/numbers.mp3": "please call me back at seven thirty"}

    def words(self, text):
        return re.findall(r"[a-z']+", text.lower())

    def overlap(self, a, b):
        return len(set(self.words(a)) & set(self.words(b)))

    def start_service(self, env, media=None):
        """dictra-local on a free port; returns (process, env pointing dictra at it)."""
        cmd = [DICTRA_LOCAL, "--listen", "127.0.0.1:0", "--state-dir", os.path.join(self.tmp, "state")]
        if media:
            cmd += ["--media-dir", media]
        service = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = service.stdout.readline().decode()
        m = re.fullmatch(r"listening on https://localhost:(\d+) ca=(\S+)\n", line)
        if not m:
            service.kill()
            service.wait()
            self.fail("dictra-local did not start: %r" % line)
        return service, dict(env, OMBREL_DICTRA_HOST="localhost:" + m.group(1), OMBREL_CA_BUNDLE=m.group(2))

    @staticmethod
    def word_edits(a, b):
        """Word-level edit distance (insertions, deletions, substitutions)."""
        row = list(range(len(b) + 1))
        for i, wa in enumerate(a, 1):
            prev, row[0] = row[0], i
            for j, wb in enumerate(b, 1):
                prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (wa != wb))
        return row[-1]

    @unittest.skipUnless(DICTRA_LOCAL, "DICTRA_LOCAL_BIN is not set")
    def test_one_sentence_in_four_everyday_forms_gives_the_same_words(self):
        sentence = "please send the quarterly report to the office before friday"
        speech = os.path.join(self.tmp, "speech.wav")
        subprocess.run(["flite", "-voice", "slt", "-t", sentence, "-o", speech], check=True, timeout=60)
        os.makedirs(os.path.join(self.tmp, "in"))
        forms = {"cd.flac": ["-r", "44100", "-c", "2", "-b", "16"], "phone.mp3": ["-r", "48000", "-c", "2"],
                 "studio.wav": ["-r", "22050", "-c", "1", "-b", "24"], "plain.wav": ["-r", "16000", "-c", "1", "-b", "16"]}
        for name, args in forms.items():
            subprocess.run(["sox", "-R", speech] + args + [os.path.join(self.tmp, "in", name)], check=True, timeout=60)
        service, env = self.start_service(dictra_env())
        try:
            result = self.dictra(["transcribe", "--jobs", "4", "in"], env, timeout=180)
        finally:
            service.terminate()
            service.wait(timeout=30)
            service.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {os.path.basename(r["path"]): r for r in self.rows(result.stdout.decode())}
        self.assertEqual(set(rows), set(forms))
        self.assertEqual(rows["plain.wav"]["source"], "as is")
        self.assertEqual(rows["cd.flac"]["source"], "flac 44100 Hz 2 ch 16-bit")
        reference = self.words(rows["plain.wav"]["text"])
        self.assertGreaterEqual(self.overlap(sentence, rows["plain.wav"]["text"]), 5, reference)
        for name, row in rows.items():
            heard = self.words(row["text"])
            self.assertEqual(row["text"], json.loads(row["answer"])["result"])
            # At most one word in eight may differ (the lossy MP3 can change one).
            self.assertLessEqual(self.word_edits(reference, heard), max(1, len(reference) // 8), (name, heard, reference))

    @unittest.skipUnless(DICTRA_LOCAL, "DICTRA_LOCAL_BIN is not set")
    def test_each_answer_is_its_own_recordings_words(self):
        media = os.path.join(self.tmp, "media")
        os.makedirs(os.path.join(self.tmp, "in", "deep"))
        os.makedirs(media)
        for path, sentence in self.SENTENCES.items():
            speech = os.path.join(self.tmp, "speech.wav")
            subprocess.run(["flite", "-voice", "slt", "-t", sentence, "-o", speech], check=True, timeout=60)
            rate = "8000" if "8k" in path else "16000"
            subprocess.run(["sox", "-R", speech, "-r", rate, "-c", "1", os.path.join(self.tmp, path)], check=True,
                           timeout=60)
        shutil.copy(os.path.join(self.tmp, "in/deep/weather-16k.wav"), os.path.join(media, "Weather.WAV"))

        env = dict(dictra_env(), OMBREL_SECRET_ID=SECRET_ID, OMBREL_SECRET_KEY=SECRET_KEY)
        service = subprocess.Popen([DICTRA_LOCAL, "--listen", "127.0.0.1:0", "--state-dir",
                                    os.path.join(self.tmp, "state"), "--media-dir", media],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            line = service.stdout.readline().decode()
            m = re.fullmatch(r"listening on https://localhost:(\d+) ca=(\S+)\n", line)
            self.assertIsNotNone(m, line)
            env.update(OMBREL_DICTRA_HOST="localhost:" + m.group(1), OMBREL_CA_BUNDLE=m.group(2))
            url = "https://localhost:%s/media/Weather.WAV" % m.group(1)
            result = self.dictra(["transcribe", "--jobs", "2", "in", url], env, timeout=180)
        finally:
            service.terminate()
            service.wait(timeout=30)
            service.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {r["path"]: r for r in self.rows(result.stdout.decode())}
        self.assertEqual(set(rows), set(self.SENTENCES) | {url})
        heard = {path: json.loads(row["answer"])["result"] for path, row in rows.items()}
        sentences = dict(self.SENTENCES, **{url: self.SENTENCES["in/deep/weather-16k.wav"]})
        for path, text in heard.items():
            best = max(set(sentences.values()), key=lambda s: self.overlap(s, text))
            self.assertEqual(best, sentences[path], (path, text))
            self.assertGreaterEqual(self.overlap(sentences[path], text), 3, (path, text))


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
