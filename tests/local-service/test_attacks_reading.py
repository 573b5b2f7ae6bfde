"""dictra-local reads no more than its bounds: endless request lines and
headers, oversized input, pipelined requests, a refused body the client
keeps sending."""

import re
import ssl
import subprocess
import tempfile
import time
import unittest

import dictra_local_testlib as t
from attack_support import MiB, RssSampler, read_until_closed, tls, wav


class BoundedReadingTest(unittest.TestCase):
    """What a client sends beyond the bounds is neither read nor kept."""

    MAX_BODY = 1 * MiB

    @classmethod
    def setUpClass(cls):
        cls.svc = t.Service(workers=1, args=["--max-body", str(cls.MAX_BODY)]).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def stream(self, start, filler, seconds=8):
        """Sends start, then filler over and over for up to the given seconds
        or until the service stops taking it; returns (what it answered,
        seconds until it was done, RSS growth in MiB)."""
        sock = tls(self.svc)
        began = time.monotonic()
        with RssSampler(self.svc.proc.pid) as rss:
            try:
                sock.sendall(start)
                while time.monotonic() - began < seconds:
                    sock.sendall(filler)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, ssl.SSLEOFError):
                pass
            sock.settimeout(5)
            answer = read_until_closed(sock)
        took = time.monotonic() - began
        sock.close()
        return answer, took, rss.growth_mib

    def test_endless_and_oversized_input(self):
        host = b"Host: " + self.svc.host.encode() + b"\r\n"
        post = b"POST / HTTP/1.1\r\n" + host + b"Content-Type: application/x-www-form-urlencoded\r\n"
        cases = [
            # name, start, filler, status the answer starts with
            ("endless request line", b"GET /", b"a" * 16384, b"HTTP/1.1 414"),
            ("endless header fields", b"GET / HTTP/1.1\r\n" + host, b"X-Filler: " + b"b" * 1000 + b"\r\n", b"HTTP/1.1 431"),
            ("one endless header field", b"GET / HTTP/1.1\r\n" + host + b"X-Long: ", b"c" * 16384, b"HTTP/1.1 431"),
            ("body over --max-body, sent anyway",
             post + b"Content-Length: %d\r\n\r\n" % (1 << 30), b"d" * 65536, b"HTTP/1.1 413"),
            ("chunked body over --max-body",
             post + b"Transfer-Encoding: chunked\r\n\r\n", b"10000\r\n" + b"e" * 65536 + b"\r\n", b"HTTP/1.1 413"),
        ]
        for name, start, filler, status in cases:
            with self.subTest(name):
                answer, took, growth = self.stream(start, filler)
                self.assertTrue(answer.startswith(status), answer[:200])
                self.assertIn(b"Connection: close", answer)
                # Answered and closed long before the client gave up.
                self.assertLess(took, 7.0)
                self.assertLess(growth, 32, "%.0f MiB more resident memory" % growth)

    def test_pipelined_requests_are_answered_in_order(self):
        # Sent in one write: the reader must take each head and body exactly
        # and leave the rest for the next request.
        host = self.svc.host.encode()
        body = t.signed_body(self.svc.host, t.file_params(wav(0.5), engine="16k")).encode()
        post = b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n" % host
        sock = tls(self.svc)
        sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" +
                     post + b"Content-Length: %d\r\n\r\n" % len(body) + body +
                     post + b"Transfer-Encoding: chunked\r\n\r\n%x;x=1\r\n%s\r\n0\r\nT: v\r\n\r\n" % (len(body), body) +
                     b"HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answers = read_until_closed(sock)
        sock.close()
        self.assertEqual(re.findall(rb"HTTP/1\.1 (\d+)", answers), [b"404", b"200", b"200", b"404"])
        self.assertTrue(answers.endswith(b"Connection: close\r\n\r\n"), answers[-200:])

    def test_refused_expect_100_continue_ends_at_once(self):
        # curl asks before it sends; the refusal must be complete on its own
        # (a length, and the connection closed) or curl waits for more.
        with tempfile.NamedTemporaryFile() as body:
            body.write(b"x" * (2 * self.MAX_BODY))
            body.flush()
            started = time.monotonic()
            proc = subprocess.run(
                ["curl", "-sS", "--cacert", self.svc.ca, "-o", "-", "-w", "\n%{http_code}",
                 "-H", "Content-Type: application/x-www-form-urlencoded", "-H", "Expect: 100-continue",
                 "--expect100-timeout", "30", "--data-binary", "@" + body.name,
                 "https://localhost:%d/" % self.svc.port],
                capture_output=True, text=True, timeout=60)
            took = time.monotonic() - started
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.endswith("\n413"), proc.stdout)
        self.assertIn("PayloadTooLarge", proc.stdout)
        self.assertLess(took, 4.0)


if __name__ == "__main__":
    unittest.main()
