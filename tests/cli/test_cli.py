#!/usr/bin/env python3
"""dictra end to end: the program against cli_test_server.py (a loopback
HTTPS server that verifies each request's signature and answers with the
digest of the Data it received) and against dictra-local.

Environment: DICTRA_BIN (the program), DICTRA_TEST_PKI_DIR (the test_pki
fixture's folder), DICTRA_LOCAL_BIN (optional: dictra-local).
Everything listens on 127.0.0.1 and every step has a time limit.
"""

import csv
import hashlib
import io
import json
import os
import random
import re
import secrets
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
SECRET_ID = "AKIDcliTest" + secrets.token_hex(6)
SECRET_KEY = "cliKey" + secrets.token_hex(16)
RUN_TIMEOUT = 60
COLUMNS = ["path", "status", "http_status", "answer", "error", "attempts", "ms", "engine", "format", "source",
           "audio_ms", "text"]


# --- Recordings ---------------------------------------------------------------

def write_wav(path, rate, seconds, seed):
    """Mono 16-bit noise: each seed gives different bytes, so a digest names its file."""
    rng = random.Random(seed)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(rng.randbytes(int(rate * seconds) * 2))


def write_mp3(path, rate, seed, scratch):
    source = os.path.join(scratch, "mp3-source-%d.wav" % seed)
    write_wav(source, rate, 0.3, seed)
    subprocess.run(["sox", "-R", source, "-r", str(rate), path], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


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

    def __init__(self, tmp, faults=None, delay=0.0):
        self.tmp = tmp
        self.log = os.path.join(tmp, "server-%s.jsonl" % secrets.token_hex(4))
        cmd = [sys.executable, os.path.join(HERE, "cli_test_server.py"), "--cert", os.path.join(PKI, "server.pem"),
               "--key", os.path.join(PKI, "server.key"), "--log", self.log, "--delay", str(delay)]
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

    def rows(self, text):
        rows = [json.loads(line) for line in text.splitlines()]
        for row in rows:
            keys = list(row)
            self.assertEqual(keys[:len(COLUMNS)], COLUMNS)
            self.assertIn(keys[len(COLUMNS):], ([], ["path_bytes"]))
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
                         ("failed", 0, "NotAudio: not a recording dictra can read"))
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
        paths = []
        os.makedirs(os.path.join(self.tmp, "in"))
        for i in range(10):
            path = os.path.join(self.tmp, "in", "r%02d.wav" % i)
            write_wav(path, 16000, 0.05, 100 + i)
            paths.append(path)
        digests = [sha256_file(p) for p in paths]
        faults = {digests[0]: "reset-first", digests[1]: "reset-first", digests[2]: "reset-first",
                  digests[3]: "503-first", digests[4]: "503-first", digests[5]: "404", digests[6]: "503-always"}
        return paths, digests, faults

    def by_name(self, stdout):
        return {os.path.basename(r["path"]): r for r in self.rows(stdout.decode())}

    def test_resets_and_503s_end_ok_on_the_second_try(self):
        paths, digests, faults = self.corpus()
        server = self.server(faults=faults)
        result = self.dictra(["transcribe", "--jobs", "4", "--retries", "2", "in"], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = self.by_name(result.stdout)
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
    """Ctrl-C lets the entries in flight finish; --resume does the rest, once."""

    def wait_for_rows(self, path, count, proc, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open(path, "rb") as f:
                    if f.read().count(b"\n") >= count:
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.fail("no %d rows within %d s" % (count, limit))

    def test_interrupt_then_resume_sends_each_recording_ok_once(self):
        paths = []
        os.makedirs(os.path.join(self.tmp, "in"))
        for i in range(24):
            paths.append(os.path.join(self.tmp, "in", "r%02d.wav" % i))
            write_wav(paths[-1], 8000, 0.05, 300 + i)
        digests = {os.path.relpath(p, self.tmp): sha256_file(p) for p in paths}
        flaky = digests["in/r01.wav"]  # fails in the first run (no retries), ok on resume
        server = self.server(faults={flaky: "503-first"}, delay=0.2)
        out = os.path.join(self.tmp, "rows.jsonl")
        env = dictra_env(server.host)
        proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "--retries", "0", "-o", out, "in"],
                                cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.wait_for_rows(out, 4, proc)
            proc.send_signal(signal.SIGINT)
            stdout, stderr = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertNoSecret(stdout, stderr)
        self.assertEqual(proc.returncode, 130, stderr)
        first = self.read_rows(out)
        self.assertLess(len(first), 24)
        sent_first = [r["sha256"] for r in server.records()]
        self.assertEqual(len(sent_first), len(first))  # every try that began was finished and written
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

    def test_a_second_signal_ends_at_once(self):
        os.makedirs(os.path.join(self.tmp, "in"))
        for i in range(4):
            write_wav(os.path.join(self.tmp, "in", "r%d.wav" % i), 8000, 0.05, 400 + i)
        server = self.server(delay=20)
        out = os.path.join(self.tmp, "rows.jsonl")
        proc = subprocess.Popen([DICTRA, "transcribe", "--jobs", "2", "-o", out, "in"], cwd=self.tmp,
                                env=dictra_env(server.host), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while len(server.records()) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(len(server.records()), 2)
            proc.send_signal(signal.SIGTERM)  # SIGTERM and Ctrl-C count alike
            time.sleep(0.3)
            self.assertIsNone(proc.poll())  # the first only stops new entries
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=10)  # far below the answers' 20 s
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 130)
        self.assertEqual(self.read_rows(out), [])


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
        os.makedirs(os.path.join(self.tmp, "in"))
        for i in range(40):
            write_wav(os.path.join(self.tmp, "in", "r%02d.wav" % i), 8000, 0.02, 500 + i)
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
        os.makedirs(os.path.join(self.tmp, "in"))
        for i in range(6):
            write_wav(os.path.join(self.tmp, "in", "r%d.wav" % i), 8000, 0.02, 600 + i)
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
            ("shard past the end", ["--shard", "3/3"], {}, b"--shard"),
            ("resume without a file", ["--resume"], {}, b"--resume"),
            ("unknown engine", ["--engine", "11k"], {}, b"--engine"),
            ("time limit", ["--timeout", "0"], {}, b"--timeout"),
            ("resume of a file that is not ours", ["--resume", "-o", "broken.jsonl"], {}, b"line 2"),
        ]
        for name, args, env, message in cases:
            with self.subTest(name):
                env = dict(ok, **{k: v for k, v in env.items() if v is not None})
                if name == "no key":
                    env.pop("OMBREL_SECRET_KEY")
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


class DictraLocalTest(DictraCase):
    """Real recognition: dictra-local hears each recording, files and a URL."""

    SENTENCES = {"in/morning-8k.wav": "good morning how are you today",
                 "in/deep/weather-16k.wav": "the weather is very nice this afternoon",
                 "in/deep/numbers.mp3": "please call me back at seven thirty"}

    def words(self, text):
        return re.findall(r"[a-z']+", text.lower())

    def overlap(self, a, b):
        return len(set(self.words(a)) & set(self.words(b)))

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
