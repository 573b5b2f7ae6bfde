"""dictra as an everyday command-line tool: its columns and text output,
outputs it never replaces unasked, full disks, closed pipes, paths that are
not UTF-8, special files, -v and --dry-run."""

import base64
import errno
import json
import os
import resource
import stat
import signal
import subprocess
import sys
import time
import unittest

from cli_support import (DICTRA, DictraCase, MAKE_RECORDING, PKI, RUN_TIMEOUT, dictra_env, killed_if_running,
                         make_recording, sha256_file, write_wav)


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


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
