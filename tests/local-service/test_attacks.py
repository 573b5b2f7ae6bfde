"""dictra-local tried as a hostile client would, and under more load than it
has decoders for, on loopback only: held and slow connections while valid
clients are served, endless request lines and headers, a refused body the
client keeps sending, a large recording's peak memory, a full queue, a stop
signal with requests in flight, a port that is taken, and damaged state or
option values at startup.

Memory is read from /proc/PID/status (VmRSS, and VmHWM after resetting it
through /proc/PID/clear_refs). Time bounds are generous: they tell "answered"
from "stuck", never fast from slow."""

import io
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import wave

import dictra_local_testlib as t
import wire_oracle

MiB = 1 << 20
HEAD_TIMEOUT = 10  # seconds the service gives a connection to deliver a head
SPEECH = ("please call me back when you get home, what time does the train leave tomorrow morning, "
          "i need to buy milk and bread on the way home, can you turn off the lights in the kitchen, "
          "the meeting has been moved to next thursday")


def wav(seconds=1.0, rate=16000, pattern=(0, 3, 0, -3)):
    """A mono 16-bit WAV of a faint repeating pattern (quiet enough to be silence)."""
    frames = int(rate * seconds)
    block = b"".join(struct.pack("<h", v) for v in pattern)
    data = (block * (frames // len(pattern) + 1))[:frames * 2]
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data)
    return out.getvalue()


def minutes_of_speech(directory):
    """Three minutes of speech at 16 kHz: many seconds of decoding on any machine."""
    path = os.path.join(directory, "speech-3min.wav")
    if not os.path.exists(path):
        once = os.path.join(directory, "speech-12s.wav")
        t.speak(SPEECH, once)
        t.run(["sox", once, path, "repeat", "14"])
    return t.read(path)


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class RssSampler:
    """The largest VmRSS seen while the block runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_kib = 0
        self._done = threading.Event()

    def __enter__(self):
        self.start_kib = status_kib(self.pid, "VmRSS")
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._done.wait(0.02):
            self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmRSS"))

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmRSS"))

    @property
    def growth_mib(self):
        return (self.peak_kib - self.start_kib) / 1024.0


def tls(svc, timeout=20):
    raw = socket.create_connection(("127.0.0.1", svc.port), timeout=timeout)
    return svc.context().wrap_socket(raw, server_hostname="localhost")


def read_until_closed(sock, limit=1 << 20):
    """Everything the service sends until it closes (or resets) the connection."""
    data = b""
    while len(data) < limit:
        try:
            part = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not part:
            break
        data += part
    return data


def read_answer(sock):
    """One answer on a connection that stays open: its head and Content-Length bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return data
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            break
        body += part
    return head + b"\r\n\r\n" + body


def closed_by_peer(sock, within):
    """True when the service ends the connection within the given seconds."""
    sock.settimeout(within)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError, ssl.SSLEOFError):
        return True
    except (socket.timeout, TimeoutError):
        return False


def client_hello():
    """The first flight of a TLS client, to send at any pace."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def quick_signed_body(host, params):
    """t.signed_body() for a large recording: only base64's "+", "/" and "="
    need escaping in Data, which is much faster than quoting it byte by byte."""
    pairs = [k + b"=" + (wire_oracle.quote_base64(v) if k == b"Data" else wire_oracle.quote(v))
             for k, v in wire_oracle.ordered(params)]
    mac = wire_oracle.signature(t.SECRET_KEY, wire_oracle.sign_string_pieces(host, params))
    return b"&".join(pairs) + b"&Signature=" + wire_oracle.quote(mac)


class HeldConnectionsTest(unittest.TestCase):
    """Idle and slow connections hold nothing a valid client needs, and are
    closed once they have not delivered a head in time."""

    def test_valid_clients_are_answered_while_200_connections_are_held(self):
        hello = client_hello()
        head = b"POST / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 1000
        with t.Service(workers=1) as svc:
            audio = wav(0.5)
            status, _ = svc.recognise(audio)
            self.assertEqual(status, 200)
            held = []
            for i in range(200):
                kind = ("idle TCP", "TLS handshake a byte a second", "idle after TLS", "headers a byte a second")[i % 4]
                if kind in ("idle TCP", "TLS handshake a byte a second"):
                    sock = socket.create_connection(("127.0.0.1", svc.port), timeout=20)
                    feed = hello if kind != "idle TCP" else b""
                else:
                    sock = tls(svc)
                    feed = head if kind == "headers a byte a second" else b""
                held.append([kind, sock, feed])
            opened = time.monotonic()
            stop_feeding = threading.Event()

            def feed_a_byte_a_second():
                while not stop_feeding.wait(1.0):
                    for entry in held:
                        kind, sock, feed = entry
                        if feed:
                            try:
                                sock.send(feed[:1])
                            except OSError:
                                feed = b""
                            entry[2] = feed[1:]

            feeder = threading.Thread(target=feed_a_byte_a_second, daemon=True)
            feeder.start()
            try:
                # Valid clients meanwhile, one after another.
                answers = []
                while time.monotonic() - opened < HEAD_TIMEOUT - 2:
                    started = time.monotonic()
                    status, answer = svc.recognise(audio)
                    answers.append((status, time.monotonic() - started))
                self.assertGreaterEqual(len(answers), 3)
                for status, took in answers:
                    self.assertEqual(status, 200)
                    self.assertLess(took, 5.0)
                # Past the head timeout every held connection is closed.
                left = HEAD_TIMEOUT + 5 - (time.monotonic() - opened)
                still_open = [kind for kind, sock, _ in held if not closed_by_peer(sock, max(left, 0.1))]
                self.assertEqual(still_open, [])
            finally:
                stop_feeding.set()
                feeder.join()
                for _, sock, _ in held:
                    sock.close()

    def test_at_the_cap_a_new_connection_displaces_the_oldest_idle_one(self):
        with t.Service(workers=1, args=["--max-connections", "4"]) as svc:
            held = []
            for _ in range(4):
                held.append(tls(svc))
                time.sleep(0.05)  # their order is the order of their arrival
            try:
                # A fifth is served; the connection idle the longest makes room.
                status, answer = svc.recognise(wav(0.5))
                self.assertEqual(status, 200, answer)
                self.assertTrue(closed_by_peer(held[0], 3.0))
                for sock in held[1:]:
                    self.assertFalse(closed_by_peer(sock, 0.1))
            finally:
                for sock in held:
                    sock.close()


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


class LoadSheddingTest(unittest.TestCase):
    """More requests than decoders: a bounded line waits, the rest are told
    at once to come back, and nobody waits past --max-wait."""

    def test_full_queue_and_long_wait_answer_service_busy(self):
        # --max-wait 3: the two in line are still there when the two turned
        # away arrive on connections opened beforehand.
        with t.Service(workers=1, args=["--queue", "2", "--max-wait", "3"], seam=True) as svc:
            body = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k"))
            results = {}

            def send(name, conn):
                results[name] = svc.exchange(body, conn=conn) + (time.monotonic(),)

            def start(name):
                conn = svc.connect()
                conn.connect()  # TLS done before the request is due
                return threading.Thread(target=send, args=(name, conn))

            svc.hold()
            threads = [start("decoding")]
            threads[-1].start()
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            threads += [start("waiting 1"), start("waiting 2")]
            threads[-2].start()
            threads[-1].start()
            svc.wait_for("two requests in line", waiting=2)
            threads += [start("turned away 1"), start("turned away 2")]
            threads[-2].start()
            threads[-1].start()
            t.wait_until(lambda: len(results) == 4, "the four answers while the decoder is held",
                         detail=lambda: "answered: %s" % sorted(results))
            svc.release()
            for thread in threads:
                thread.join(timeout=120)

        status, _, answer, decoded_at = results["decoding"]
        self.assertEqual(status, 200, answer)
        for name in ("turned away 1", "turned away 2"):
            status, headers, answer, answered_at = results[name]
            self.assertEqual(status, 503, answer)
            self.assertEqual(answer["error"]["code"], "ServiceBusy")
            self.assertEqual(headers.get("retry-after"), "1")
            self.assertIn("2 requests are waiting", answer["error"]["message"])
            self.assertLess(answered_at, decoded_at)
        for name in ("waiting 1", "waiting 2"):
            status, headers, answer, answered_at = results[name]
            self.assertEqual(status, 503, answer)
            self.assertEqual(answer["error"]["code"], "ServiceBusy")
            self.assertEqual(headers.get("retry-after"), "1")
            self.assertIn("--max-wait", answer["error"]["message"])
            self.assertLess(answered_at, decoded_at)


class MemoryBudgetTest(unittest.TestCase):
    """--max-memory counts what requests hold, as it arrives."""

    MAX_BODY = 8 * MiB
    # One request at --max-body (twice its body while it is verified), and a
    # little more.
    ARGS = ["--max-body", str(MAX_BODY), "--max-audio-seconds", "100", "--max-memory", str(17 * MiB)]

    def start_body(self, svc, length, sent):
        sock = tls(svc)
        sock.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: %d\r\n\r\n" % (svc.host.encode(), length) + b"a" * sent)
        return sock

    def held_at_least(self, svc, mib):
        """Waits until the requests in progress hold this many MiB of the budget."""
        svc.wait_for("%d MiB of the budget held" % mib, condition=lambda s: s["memory"] >= mib * MiB)

    def test_bodies_announced_but_not_sent_hold_nothing(self):
        with t.Service(workers=1, args=self.ARGS, seam=True) as svc:
            held = [self.start_body(svc, self.MAX_BODY, 1000) for _ in range(3)]
            try:
                # Each holds a share for what it sent. (Were the announced
                # 8 MiB counted, the second would be refused and this fail.)
                svc.wait_for("a share of the budget for each of the three bodies", shares=3)
                # Were the announced 8 MiB counted, the first would hold 16 of
                # the 17 MiB and this one (a 0.9 MiB body) be turned away.
                status, answer = svc.recognise(wav(20.0, pattern=(0,)))
                self.assertEqual(status, 200, answer)
            finally:
                for sock in held:
                    sock.close()

    def test_media_answers_count_against_the_budget(self):
        media = tempfile.mkdtemp(prefix="dictra-media-")
        try:
            with open(os.path.join(media, "clip.wav"), "wb") as f:
                f.write(wav(250.0))  # 8 MB: more than the kernel buffers a reader that does not read
            with t.Service(workers=1, args=self.ARGS + ["--media-dir", media], seam=True) as svc:
                held = self.start_body(svc, self.MAX_BODY, 6 * MiB)
                self.held_at_least(svc, 12)  # 6 MiB in: 12 MiB and more of the 17 held
                readers = []
                for _ in range(48):
                    raw = socket.socket()
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # it takes nothing more
                    raw.settimeout(10)
                    raw.connect(("127.0.0.1", svc.port))
                    sock = svc.context().wrap_socket(raw, server_hostname="localhost")
                    sock.sendall(b"GET /media/clip.wav HTTP/1.1\r\nHost: %s\r\n\r\n" % svc.host.encode())
                    readers.append(sock)
                heads = [sock.recv(4096) for sock in readers]
                statuses = [h[:12] for h in heads]
                # 128 KiB each while they are sent: a few fit in what is left.
                self.assertIn(b"HTTP/1.1 200", statuses)
                self.assertIn(b"HTTP/1.1 503", statuses)
                busy = next(h for h in heads if h.startswith(b"HTTP/1.1 503"))
                self.assertIn(b"--max-memory", busy)
                held.close()
                for sock in readers:
                    sock.close()
                # Once they are gone their shares are back.
                deadline = time.monotonic() + 10
                while True:
                    status, _, _ = svc.exchange(b"", method="HEAD", target="/media/clip.wav", content_type=None)
                    if status == 200:
                        break
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.2)
        finally:
            shutil.rmtree(media, ignore_errors=True)

    def test_a_request_past_the_budget_is_busy(self):
        with t.Service(workers=1, args=self.ARGS, seam=True) as svc:
            held = self.start_body(svc, self.MAX_BODY, 6 * MiB)
            try:
                self.held_at_least(svc, 12)  # 6 MiB in: 12 MiB and more of the budget held
                body = t.signed_body(svc.host, t.file_params(wav(60.0, pattern=(0,)), engine="16k"))  # 2.6 MiB
                status, headers, answer = svc.exchange(body)
                self.assertEqual(status, 503, answer)
                self.assertEqual(answer["error"]["code"], "ServiceBusy")
                self.assertIn("--max-memory", answer["error"]["message"])
                self.assertEqual(headers.get("retry-after"), "1")
            finally:
                held.close()
            # Its share is given back with the connection.
            deadline = time.monotonic() + 10
            while True:
                status, _, answer = svc.exchange(body)
                if status == 200:
                    break
                self.assertLess(time.monotonic(), deadline, answer)
                time.sleep(0.2)


class ShutdownTest(unittest.TestCase):
    """SIGTERM: no new connections, an answer for every request that was
    sent, exit 0; a second signal ends the service at once."""

    def send_all(self, svc, bodies):
        """Opens a connection per body first (so each is accepted), then sends them."""
        socks = [tls(svc, timeout=60) for _ in bodies]
        for sock, body in zip(socks, bodies):
            sock.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (svc.host.encode(), len(body), body))
        return socks

    def answers(self, socks):
        out = []
        for sock in socks:
            raw = read_until_closed(sock)
            sock.close()
            out.append(raw)
        return out

    def stopped_accepting(self, svc):
        """Waits until the port is closed: the stop signal has been taken."""
        t.wait_until(lambda: not svc.accepting(), "the port to close after SIGTERM", pause=0.05)

    def test_requests_in_flight_are_answered_then_exit_0(self):
        with t.Service(workers=1, args=["--queue", "64", "--grace", "300"], seam=True) as svc:
            # One is held in the decoder and the others wait for it when the
            # signal comes; all of them are still answered.
            body = t.signed_body(svc.host, t.file_params(wav(0.5), engine="16k")).encode()
            svc.hold()
            socks = self.send_all(svc, [body] * 30)
            svc.wait_for("one request decoding, 29 in line", busy=1, waiting=29)
            svc.proc.send_signal(signal.SIGTERM)
            self.stopped_accepting(svc)
            svc.release()
            answers = self.answers(socks)
            self.assertEqual(svc.proc.wait(timeout=60), 0)
        statuses = [a.split(b" ", 2)[1] if a.startswith(b"HTTP/1.1 ") else a[:40] for a in answers]
        self.assertEqual(statuses, [b"200"] * 30)

    def test_past_the_grace_time_waiting_requests_get_service_stopping(self):
        with t.Service(workers=1, args=["--queue", "8", "--grace", "1"], seam=True) as svc:
            body = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k")).encode()
            svc.hold()
            socks = self.send_all(svc, [body])
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            socks += self.send_all(svc, [body] * 3)
            svc.wait_for("three requests in line", waiting=3)
            svc.proc.send_signal(signal.SIGTERM)
            # No new connections from now on.
            self.stopped_accepting(svc)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", svc.port), timeout=5).close()
            # The three in line are refused once the grace time is over; the
            # one in the decoder is still answered.
            answers = [None] + self.answers(socks[1:])
            svc.release()
            answers[0] = self.answers(socks[:1])[0]
            self.assertEqual(svc.proc.wait(timeout=60), 0)
        self.assertTrue(answers[0].startswith(b"HTTP/1.1 200"), answers[0][:200])
        for answer in answers[1:]:
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:200])
            self.assertIn(b'"code":"ServiceStopping"', answer)

    def test_second_signal_exits_at_once(self):
        with t.Service(workers=1, seam=True) as svc:
            # The request in the decoder is held: only the second signal ends the service.
            body = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k")).encode()
            svc.hold()
            socks = self.send_all(svc, [body])
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            svc.proc.send_signal(signal.SIGTERM)
            self.stopped_accepting(svc)  # (two signals pending at once would be taken as one)
            started = time.monotonic()
            svc.proc.send_signal(signal.SIGTERM)
            code = svc.proc.wait(timeout=10)
            self.assertLess(time.monotonic() - started, 2.0)
            self.assertEqual(code, 128 + signal.SIGTERM)
            for sock in socks:
                sock.close()


class AbandonedRequestTest(unittest.TestCase):
    """A client that closes its connection gets its decoder given back: the
    decoding stops within a second or so, the log says the request was
    abandoned, and the next request has the decoder."""

    LOG_LINE = r"dictra-local: \S+ 499 Abandoned audio=(\d+)ms took=\d+ms POST /"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dictra-abandon-")
        cls.audio = minutes_of_speech(cls.dir)
        probe = os.path.join(cls.dir, "probe.wav")
        t.speak("the weather is going to be sunny all week", probe)
        cls.probe = t.read(probe)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def post(self, svc, body):
        sock = tls(svc, timeout=60)
        sock.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (svc.host.encode(), len(body), body))
        return sock

    def freed_after(self, svc, event):
        """Waits for the decoder to be free; returns the seconds since event."""
        svc.wait_for("the decoder free again", busy=0)
        return time.monotonic() - event

    def abandoned(self, svc):
        line = t.wait_until(lambda: re.search(self.LOG_LINE, svc.log()), "the log line of the abandoned request",
                            detail=svc.log)
        with wave.open(io.BytesIO(self.audio)) as w:
            self.assertEqual(int(line.group(1)), round(1000 * w.getnframes() / w.getframerate()))

    def test_closed_while_its_recording_is_decoded(self):
        with t.Service(workers=1, seam=True) as svc:
            status, before = svc.recognise(self.probe)
            self.assertEqual(status, 200, before)
            body = quick_signed_body(svc.host, t.file_params(self.audio, engine="16k"))
            svc.hold()  # so that the decoder has certainly taken it before the hold is released
            sock = self.post(svc, body)
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            svc.release()
            svc.wait_for("the decoder out of the hold", busy=1, held=0)
            time.sleep(0.5)  # into the search (three minutes of speech take many seconds)
            sock.close()
            freed = self.freed_after(svc, time.monotonic())
            print("decoder free %.3f s after the client closed" % freed, flush=True)
            self.assertLess(freed, 3.0)
            self.abandoned(svc)
            # The decoder stopped midway hears the next recording as before.
            status, after = svc.recognise(self.probe)
            self.assertEqual(status, 200, after)
            self.assertEqual(after["result"], before["result"])

    def test_closed_while_waiting_for_the_decoder(self):
        # Its turn comes, and it is given up at once instead of decoded.
        with t.Service(workers=1, seam=True) as svc:
            quick = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k")).encode()
            long = quick_signed_body(svc.host, t.file_params(self.audio, engine="16k"))
            svc.hold()
            first = self.post(svc, quick)
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            waiting = self.post(svc, long)
            svc.wait_for("the long one in line", waiting=1)
            waiting.close()
            svc.release()
            answer = read_answer(first)
            answered = time.monotonic()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
            first.close()
            freed = self.freed_after(svc, answered)
            self.assertLess(freed, 3.0)
            self.abandoned(svc)


class DecoderCountTest(unittest.TestCase):
    """Without --workers: one decoder per core the service may run on, but
    only as many as fit, at about 100 MiB each, in half of --max-memory."""

    def setUp(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two CPUs to pin the service to")
        self.cpus = set(cpus[:2])

    def test_the_default_follows_the_cores_within_the_memory(self):
        cases = [
            # --max-memory, decoders made on two cores
            (None, 2),  # 1 GiB: five would fit
            (300 * MiB, 1),  # half is 150 MiB: one fits
        ]
        for max_memory, decoders in cases:
            with self.subTest(max_memory=max_memory):
                args = [] if max_memory is None else ["--max-memory", str(max_memory)]
                with t.Service(workers=None, args=args, seam=True, cpus=self.cpus) as svc:
                    self.assertEqual(svc.state()["decoders"], decoders)
        # --help says how the default comes about, with this process's cores.
        pinned = ["taskset", "-c", ",".join(str(c) for c in sorted(self.cpus))]
        text = subprocess.run(pinned + [t.SERVICE, "--help"], capture_output=True, text=True, timeout=30).stdout
        self.assertRegex(" ".join(text.split()),
                         r"--workers .*default: one per core this process may run on, but no more than fit in half "
                         r"of --max-memory; here 2 cores and, at the default --max-memory, 2 decoders\)")


class StartupRefusalTest(unittest.TestCase):
    """Refusals before the ready line: exit status 2 (1xx for CLI11's own
    parse errors) and a message that names what is wrong."""

    def run_service(self, args, state_dir=None):
        env = dict(os.environ, OMBREL_SECRET_ID=t.SECRET_ID, OMBREL_SECRET_KEY=t.SECRET_KEY)
        cmd = [t.SERVICE, "--workers", "1", "--state-dir", state_dir or self.state] + args
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dictra-startup-")
        self.state = os.path.join(self.dir, "state")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_port_in_use_is_an_error(self):
        with t.Service(workers=1, state_dir=self.state) as first:
            for listen in ("127.0.0.1:%d" % first.port, "localhost:%d" % first.port, "0.0.0.0:%d" % first.port):
                with self.subTest(listen=listen):
                    proc = self.run_service(["--listen", listen])
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(proc.stdout, "")
                    self.assertIn(":%d" % first.port, proc.stderr)
                    self.assertIn("in use", proc.stderr)
            # The first one still has the port to itself.
            self.assertEqual(first.recognise(wav(0.5))[0], 200)

    def test_damaged_state_is_an_error_naming_the_file(self):
        with t.Service(workers=1, state_dir=self.state):
            pass
        names = ["ca.pem", "ca-key.pem", "localhost.pem", "localhost-key.pem"]
        kept = {name: t.read(os.path.join(self.state, name)) for name in names}

        def write(name, data):
            with open(os.path.join(self.state, name), "wb") as f:
                f.write(data)

        cases = [
            # name, damage, file the message names
            ("CA certificate is garbage", lambda: write("ca.pem", b"not a certificate\n"), "ca.pem"),
            ("CA key is garbage", lambda: write("ca-key.pem", b"-----BEGIN PRIVATE KEY-----\nAAAA\n"), "ca-key.pem"),
            ("server certificate cut short", lambda: write("localhost.pem", kept["localhost.pem"][:100]), "localhost.pem"),
            ("server key is the CA's", lambda: write("localhost-key.pem", kept["ca-key.pem"]), "localhost-key.pem"),
            ("CA key missing", lambda: os.unlink(os.path.join(self.state, "ca-key.pem")), "ca-key.pem"),
        ]
        for name, damage, named in cases:
            with self.subTest(name):
                for n, data in kept.items():
                    write(n, data)
                damage()
                before = {n: t.read(os.path.join(self.state, n)) for n in names
                          if os.path.exists(os.path.join(self.state, n))}
                proc = self.run_service(["--listen", "127.0.0.1:0"])
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertIn(os.path.join(os.path.realpath(self.state), named), proc.stderr)
                after = {n: t.read(os.path.join(self.state, n)) for n in names
                         if os.path.exists(os.path.join(self.state, n))}
                self.assertEqual(after, before, "a state file was replaced")

    def test_a_renewal_cut_short_makes_the_certificate_again(self):
        # A start that renewed the CA and was stopped before the localhost
        # pair followed leaves a certificate older than the CA: the next start
        # makes it again. One this CA did not issue and newer than it is still
        # an error naming it.
        with t.Service(workers=1, state_dir=self.state):
            pass
        ca, ca_key = os.path.join(self.state, "ca.pem"), os.path.join(self.state, "ca-key.pem")
        leaf, leaf_key = os.path.join(self.state, "localhost.pem"), os.path.join(self.state, "localhost-key.pem")
        time.sleep(1.1)  # certificates count whole seconds

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=renewed CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        old_leaf = t.read(leaf)
        with t.Service(workers=1, state_dir=self.state) as svc:
            self.assertEqual(svc.recognise(wav(0.5))[0], 200)
        self.assertNotEqual(t.read(leaf), old_leaf)
        openssl("verify", "-CAfile", ca, leaf)

        time.sleep(1.1)
        openssl("req", "-x509", *ec, "-keyout", leaf_key, "-out", leaf, "-days", "30", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost")
        proc = self.run_service(["--listen", "127.0.0.1:0"])
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn(os.path.join(os.path.realpath(self.state), "localhost.pem"), proc.stderr)

    def test_non_finite_option_values_are_refused(self):
        for option in ("--max-audio-seconds", "--max-wait", "--grace", "--min-body-rate", "--min-send-rate",
                       "--rate-window"):
            for value in ("nan", "inf", "-inf", "NaN"):
                with self.subTest(option=option, value=value):
                    proc = self.run_service(["--listen", "127.0.0.1:0", option, value])
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertEqual(proc.stdout, "")
                    self.assertIn(option, proc.stderr)


def sanitizer_build():
    """A sanitizer's allocator keeps freed memory for itself: no figures then."""
    with open(t.SERVICE, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


@unittest.skipIf(t.SERVICE and sanitizer_build(), "memory figures of a sanitizer build are the sanitizer's")
class LargeRecordingTest(unittest.TestCase):
    """One large recording: the service's peak memory stays within four
    times the recording (plus what the recogniser itself needs)."""

    RECORDING = 50 * MiB

    def test_peak_memory_of_a_50_mib_recording(self):
        rate = 16000
        seconds = self.RECORDING / 2.0 / rate
        audio = wav(seconds, rate=rate)
        args = ["--max-body", str(96 * MiB), "--max-audio-seconds", str(int(seconds) + 10)]
        with t.Service(workers=1, args=args) as svc:
            self.assertEqual(svc.recognise(wav(2.0))[0], 200)  # the decoder's first use
            body = quick_signed_body(svc.host, t.file_params(audio, engine="16k"))
            pid = svc.proc.pid
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # VmHWM := VmRSS
            before = status_kib(pid, "VmRSS")
            status, _, answer = svc.exchange(body, timeout=300)
            peak = status_kib(pid, "VmHWM")
        growth = (peak - before) * 1024
        print("peak growth %.0f MiB for a %.0f MiB recording (%.2fx)"
              % (growth / MiB, len(audio) / MiB, growth / len(audio)), flush=True)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["audio_duration_ms"], round(seconds * 1000))
        self.assertLess(growth, 4 * len(audio))


if __name__ == "__main__":
    unittest.main()
