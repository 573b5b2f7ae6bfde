"""dictra on and off a terminal, its usage and configuration errors (exit 2,
nothing sent), --help and --version."""

import os
import re
import subprocess
import sys
import unittest

from cli_support import DICTRA, DictraCase, PKI, RUN_TIMEOUT, dictra_env, write_wav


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


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
