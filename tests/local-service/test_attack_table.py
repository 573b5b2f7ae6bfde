"""dictra-local under the attacks that once broke it, on loopback only, each
with valid signed probes running alongside. Every case prints one line of
figures: the probes' share answered, their p50/p99 latency, the service's
peak resident memory and thread count; then it checks them:

  - at least 90% of the probes answered 200, p99 under 2 s (more under a
    sanitizer, whose build is several times slower);
  - peak RSS within a bound far below what the attack made it hold before;
  - the attack's own connections refused or cut off as documented.

The same tables run against an older dictra-local (DICTRA_LOCAL_BIN) give
the figures before a change: options that build does not know are left out,
and the cases that hold its decoder (the test seam) are skipped.
"""

import os
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

import dictra_local_testlib as t
from attack_support import RssSampler, client_hello, sanitizer_build, status_kib, tls, wav

MiB = 1 << 20
SANITIZED = bool(t.SERVICE) and sanitizer_build()
P99_BOUND = 6.0 if SANITIZED else 2.0
MIN_PROBES = 5
_rest = []


def p99_bound():
    """P99_BOUND, or four times a probe's median latency with no attack on
    this machine, whichever is more: an attack must not starve valid
    requests, and a slow or loaded machine answers them slowly even at rest
    (measured once, on a service of its own)."""
    if not _rest:
        with t.Service(workers=1) as svc:
            with Probes(svc, wav(0.5), pause=0.05) as probes:
                pass
        _rest.append(probes.figures()["p50"])
    return max(P99_BOUND, 4 * _rest[0])
WINDOW = 2  # --rate-window for these tests, in seconds: attacks are cut off within a few


def known_options():
    """The long options this dictra-local's --help lists."""
    if not hasattr(known_options, "cache"):
        text = subprocess.run([t.SERVICE, "--help"], capture_output=True, text=True, timeout=30).stdout
        known_options.cache = {word for word in text.split() if word.startswith("--")}
    return known_options.cache


def service_args(*pairs):
    """Option/value pairs, less the options this build does not know."""
    out = []
    for option, value in pairs:
        if option in known_options():
            out += [option, str(value)]
    return out


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 8192):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


class Probes:
    """Valid signed requests one after another from a thread, each with its
    own connection, until stopped: their statuses and latencies."""

    def __init__(self, svc, audio, pause=0.05, timeout=10):
        self.svc = svc
        self.body = t.signed_body(svc.host, t.file_params(audio, engine="16k"))
        self.pause = pause
        self.timeout = timeout
        self.results = []  # (status or error text, seconds)
        self._done = threading.Event()

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._done.is_set():
            started = time.monotonic()
            try:
                status, _, _ = self.svc.exchange(self.body, timeout=self.timeout)
            except (OSError, ssl.SSLError, ConnectionError) as e:
                status = type(e).__name__
            self.results.append((status, time.monotonic() - started))
            self._done.wait(self.pause)

    def __exit__(self, *exc):
        # Enough probes to judge by, however slowly this machine sends them:
        # a slow one takes longer, it does not judge on fewer.
        deadline = time.monotonic() + 120
        while len(self.results) < MIN_PROBES and time.monotonic() < deadline and self._thread.is_alive():
            time.sleep(0.05)
        self._done.set()
        self._thread.join(timeout=self.timeout + 5)

    def figures(self):
        answered = [took for status, took in self.results if status == 200]
        # A probe that was not answered counts as infinitely slow.
        latencies = sorted(took if status == 200 else float("inf") for status, took in self.results)
        p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))] if latencies else float("inf")
        return {
            "sent": len(self.results),
            "share": len(answered) / len(self.results) if self.results else 0.0,
            "p50": statistics.median(latencies) if latencies else float("inf"),
            "p99": p99,
        }


class AttackCase(unittest.TestCase):
    def report(self, name, probes, rss, threads):
        f = probes.figures()
        print("attack %s: probes %d, %.0f%% answered, p50 %.3f s, p99 %.3f s; peak RSS %.0f MiB (from %.0f), "
              "threads at most %d" % (name, f["sent"], 100 * f["share"], f["p50"], f["p99"], rss.peak_kib / 1024.0,
                                      rss.start_kib / 1024.0, threads.peak), flush=True)
        self.assertGreaterEqual(f["sent"], MIN_PROBES, "too few probes went out")
        self.assertGreaterEqual(f["share"], 0.9, probes.results)
        self.assertLess(f["p99"], p99_bound(), probes.results)


class ThreadSampler(RssSampler):
    """The largest thread count seen while the block runs."""

    def __init__(self, pid):
        super().__init__(pid)
        self.peak = 0

    def _run(self):
        while not self._done.wait(0.05):
            try:
                self.peak = max(self.peak, status_kib(self.pid, "Threads"))
            except (OSError, AssertionError):
                return


class SlowClientsTest(AttackCase):
    """Clients that read an answer, or send a body, as slowly as they can."""

    MEDIA = 20 * MiB

    @unittest.skipIf(SANITIZED, "memory figures of a sanitizer build are the sanitizer's")
    def test_slow_readers_of_a_large_media_file(self):
        media = tempfile.mkdtemp(prefix="dictra-media-")
        with open(os.path.join(media, "big.wav"), "wb") as f:
            f.write(wav(self.MEDIA / 32000.0))
        args = service_args(("--media-dir", media), ("--rate-window", WINDOW), ("--max-body", 32 * MiB))
        with t.Service(workers=1, args=args) as svc:
            pid = svc.proc.pid
            baseline_fds = len(os.listdir("/proc/%d/fd" % pid))
            readers = []
            with RssSampler(pid) as rss, ThreadSampler(pid) as threads:
                for _ in range(64):
                    raw = socket.socket()
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a reader with a tiny window
                    raw.settimeout(20)
                    raw.connect(("127.0.0.1", svc.port))
                    sock = svc.context().wrap_socket(raw, server_hostname="localhost")
                    sock.sendall(b"GET /media/big.wav HTTP/1.1\r\nHost: %s\r\n\r\n" % svc.host.encode())
                    readers.append(sock)
                started = time.monotonic()
                with Probes(svc, wav(0.5)) as probes:
                    # They take a byte now and then; the minimum send rate cuts them off.
                    while time.monotonic() - started < 3 * WINDOW + 2:
                        for sock in readers:
                            try:
                                sock.settimeout(0.001)
                                sock.recv(1)
                            except (OSError, ssl.SSLError):
                                pass
                        time.sleep(0.5)
                open_fds = len(os.listdir("/proc/%d/fd" % pid))
            for sock in readers:
                sock.close()
            shutil.rmtree(media, ignore_errors=True)
            self.report("slow read of a 20 MiB media file, 64 connections", probes, rss, threads)
            # The service closed their connections (what it had sent sits in
            # the readers' buffers, so they cannot tell yet).
            self.assertLess(open_fds - baseline_fds, 8, "slow readers still connected")
            # 64 answers of 128 KiB each, their TLS state and the probes: far below a file per reader.
            self.assertLess(rss.growth_mib, 64)

    def test_slow_bodies(self):
        args = service_args(("--rate-window", WINDOW))
        with t.Service(workers=1, args=args) as svc:
            head = (b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: 60000000\r\n\r\n" % svc.host.encode())
            pid = svc.proc.pid
            senders = []
            answers = {}
            with RssSampler(pid) as rss, ThreadSampler(pid) as threads:
                for _ in range(64):
                    sock = tls(svc)
                    sock.sendall(head)
                    senders.append(sock)
                started = time.monotonic()
                with Probes(svc, wav(0.5)) as probes:
                    while time.monotonic() - started < 3 * WINDOW + 2 and len(answers) < len(senders):
                        for i, sock in enumerate(senders):
                            if i in answers:
                                continue
                            try:
                                sock.sendall(b"a")  # a byte a second
                                sock.settimeout(0.001)
                                answers[i] = sock.recv(4096)
                            except (socket.timeout, ssl.SSLWantReadError):
                                pass
                            except (OSError, ssl.SSLError) as e:
                                answers[i] = repr(e).encode()
                        time.sleep(1.0)
            for sock in senders:
                sock.close()
            self.report("slow bodies (Content-Length 60 MB, a byte a second), 64 connections", probes, rss, threads)
            self.assertEqual(len(answers), len(senders), "slow bodies still being read")
            for got in answers.values():
                self.assertTrue(got.startswith(b"HTTP/1.1 408 "), got[:200])
                self.assertIn(b'"code":"RequestTimeout"', got)
            if not SANITIZED:
                self.assertLess(rss.growth_mib, 32)


@unittest.skipUnless(t.SERVICE and t.has_test_seam(), "this dictra-local has no test seam to hold its decoder")
class RefusalsArriveTest(unittest.TestCase):
    """More recognition requests than one decoder and a queue of two take:
    three are answered 200, every other one 503 ServiceBusy with
    Retry-After, even when it is refused while still sending its body."""

    ROUNDS = 2

    # 12 s: a body of about 0.5 MB, still being sent when it is refused. (What
    # it says does not matter: the decoder is held while the rest are refused.)
    audio = wav(12.0)

    def send(self, svc, body, results, key):
        """One request on its own connection; whether sending failed is kept."""
        sock = tls(svc, timeout=60)
        sent_all = True
        try:
            sock.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: %d\r\n\r\n" % (svc.host.encode(), len(body)))
            for i in range(0, len(body), 16384):
                sock.sendall(body[i:i + 16384])
        except (OSError, ssl.SSLError):
            sent_all = False
        answer = b""
        try:
            while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
                part = sock.recv(65536)
                if not part:
                    break
                answer += part
        except (OSError, ssl.SSLError) as e:
            answer += b" <" + type(e).__name__.encode() + b">"
        sock.close()
        results[key] = (answer, sent_all)

    def round(self, first, later):
        # The decoder is held until the nine beyond it and the queue are
        # answered: only then may the three go on.
        with t.Service(workers=1, args=["--queue", "2"], seam=True) as svc:
            body = t.signed_body(svc.host, t.file_params(self.audio, engine="16k")).encode()
            results = {}
            threads = []

            def start(count):
                for _ in range(count):
                    threads.append(threading.Thread(target=self.send, args=(svc, body, results, len(threads))))
                    threads[-1].start()

            svc.hold()
            start(first)
            if later:
                # The rest are refused on their head.
                svc.wait_for("the decoder taken and two in line", busy=1, waiting=2)
                start(later)
            t.wait_until(lambda: len(results) == first + later - 3, "the answers beyond the decoder and the queue",
                         detail=lambda: "%d answered" % len(results))
            svc.release()
            for thread in threads:
                thread.join(timeout=120)
        statuses = sorted(answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else
                          answer[:60].decode("latin-1") for answer, _ in results.values())
        return results, statuses

    def check(self, results, statuses):
        self.assertEqual(statuses, ["200"] * 3 + ["503"] * 9)
        for answer, _ in results.values():
            if answer.startswith(b"HTTP/1.1 503"):
                self.assertIn(b"Retry-After: 1\r\n", answer)
                self.assertIn(b'"code":"ServiceBusy"', answer)

    def test_twelve_at_once(self):
        for n in range(self.ROUNDS):
            with self.subTest(round=n):
                self.check(*self.round(12, 0))

    def test_three_then_nine_refused_while_sending(self):
        for n in range(self.ROUNDS):
            with self.subTest(round=n):
                results, statuses = self.round(3, 9)
                self.check(results, statuses)
                # The nine were answered before their body was read, and
                # could still send all of it.
                self.assertTrue(all(sent for _, sent in results.values()))


class FullConnectionCapTest(AttackCase):
    """The connection cap (256) full of slow clients, opened again as they are
    closed: valid clients still get in, and the service's threads do not
    follow the connections."""

    SECONDS = 8

    def attack(self, name, count, open_one, args=()):
        raise_descriptor_limit()
        with t.Service(workers=1, args=["--max-connections", "256"] + list(args)) as svc:
            attackers = []
            stop = threading.Event()
            reopened = [0]

            def attack():
                for i in range(count):
                    if stop.is_set():
                        return
                    try:
                        attackers.append(open_one(svc, i))
                    except (OSError, ssl.SSLError):
                        pass
                while not stop.wait(1.0):
                    for entry in attackers:
                        sock, feed = entry
                        try:
                            if feed:
                                sock.send(feed[:1])  # a byte a second
                                entry[1] = feed[1:] or feed
                            else:
                                sock.settimeout(0.001)  # or takes a byte of its answer
                                if not sock.recv(1):
                                    raise ConnectionResetError
                        except (socket.timeout, ssl.SSLWantReadError):
                            pass
                        except (OSError, ssl.SSLError):
                            # Closed by the service: a new one takes its place
                            # (up to a hundred a second).
                            sock.close()
                            if reopened[0] < 100 * self.SECONDS:
                                try:
                                    entry[:] = open_one(svc, reopened[0])
                                    reopened[0] += 1
                                except (OSError, ssl.SSLError):
                                    pass

            attacker = threading.Thread(target=attack, daemon=True)
            pid = svc.proc.pid
            with RssSampler(pid) as rss, ThreadSampler(pid) as threads:
                attacker.start()
                full = min(count, 256)
                t.wait_until(lambda: len(attackers) >= full, "%d attacking connections open" % full,
                             detail=lambda: "%d open" % len(attackers))
                with Probes(svc, wav(0.5), pause=0.2) as probes:
                    time.sleep(self.SECONDS)
                stop.set()
                attacker.join(timeout=30)
            for sock, _ in attackers:
                sock.close()
            self.report(name, probes, rss, threads)
            # The loop, the pool (1 worker + a queue of 4 + 2) and the
            # signal and decoder threads: nothing per connection.
            self.assertLess(threads.peak, 16)

    def test_slow_headers(self):
        hello = client_hello()
        head = b"POST / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 4000

        def open_one(svc, i):
            if i % 2 == 0:  # a TLS handshake a byte a second
                return [socket.create_connection(("127.0.0.1", svc.port), timeout=5), hello]
            return [tls(svc, timeout=5), head]  # then a head a byte a second

        self.attack("1000 slow-header connections, cap 256", 1000, open_one)

    def test_slow_bodies(self):
        def open_one(svc, i):
            sock = tls(svc, timeout=5)
            sock.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: 60000000\r\n\r\n" % svc.host.encode())
            return [sock, b"a" * 1000]

        self.attack("400 slow-body connections, cap 256", 400, open_one)

    @unittest.skipIf(SANITIZED, "a sanitizer build sends the file too slowly to fill the buffers")
    def test_slow_readers(self):
        media = tempfile.mkdtemp(prefix="dictra-media-")
        with open(os.path.join(media, "big.wav"), "wb") as f:
            f.write(wav(8 * MiB / 32000.0))

        def open_one(svc, i):
            raw = socket.socket()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.settimeout(5)
            raw.connect(("127.0.0.1", svc.port))
            sock = svc.context().wrap_socket(raw, server_hostname="localhost")
            sock.sendall(b"GET /media/big.wav HTTP/1.1\r\nHost: %s\r\n\r\n" % svc.host.encode())
            return [sock, b""]

        try:
            self.attack("400 slow readers of an 8 MiB media file, cap 256", 400, open_one,
                        ["--media-dir", media, "--max-body", str(16 * MiB)])
        finally:
            shutil.rmtree(media, ignore_errors=True)


class DisplacementOrderTest(unittest.TestCase):
    """Whom a new connection displaces at the cap: an idle one before a
    refused request whose client is still sending."""

    def test_a_refusal_still_being_sent_to_outlives_idle_connections(self):
        # At the cap, the connection displaced is an idle one, even one older
        # than the refused request whose client is still sending: that client
        # sends its whole body and then reads its 413.
        with t.Service(workers=1, args=["--max-connections", "4", "--max-body", "200000"]) as svc:
            idle = [tls(svc, timeout=5) for _ in range(3)]
            refused = tls(svc, timeout=10)
            refused.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            b"Content-Length: 1000000\r\n\r\n" % svc.host.encode())
            refused.sendall(b"a" * 16384)
            # Answered 413 on its head, and lingering from then on.
            answer = refused.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
            # Accepted, so someone was displaced.
            newcomer = tls(svc, timeout=5)
            for _ in range(8):  # within what a lingering close reads (--max-body)
                refused.sendall(b"a" * 16384)
            # No reset: after its answer, the close the service began.
            self.assertEqual(refused.recv(65536), b"")
            closed = 0
            for sock in idle:
                sock.settimeout(1)
                try:
                    closed += sock.recv(1) == b""
                except (socket.timeout, ssl.SSLWantReadError):
                    pass  # still open
                except (OSError, ssl.SSLError):
                    closed += 1
            self.assertEqual(closed, 1)
            for sock in idle + [refused, newcomer]:
                sock.close()


if __name__ == "__main__":
    unittest.main()
