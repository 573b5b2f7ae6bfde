"""dictra's retries against the loopback server's faults: resets and 503s tried
again, a 404 and --retries 0 not."""

import json
import os
import re
import sys
import unittest

from cli_support import DICTRA, DictraCase, PKI, dictra_env, sha256_file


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


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
