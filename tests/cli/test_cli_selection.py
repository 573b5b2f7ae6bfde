"""dictra's selection and pacing: --shard without overlap or gap, --rate
spacing the starts."""

import os
import sys
import time
import unittest

from cli_support import DICTRA, DictraCase, PKI, dictra_env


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


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
