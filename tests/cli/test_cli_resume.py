"""dictra interrupted by signals and resumed: each recording sent and answered
ok once, rows whole, a second signal ending the run at once."""

import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

from cli_support import DICTRA, DictraCase, PKI, dictra_env, killed_if_running, sha256_file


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


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
