"""dictra-local past its connection cap, on loopback only: more clients than
--max-connections, each doing keep-alive requests one after another and
reconnecting, must all be served without being displaced by each other,
while connections that make no progress are still displaced to let them in.

Nothing here is timed: each client does a fixed number of requests, and a
reset counts against the service only when the client had sent its request
within a second of its previous one (or of connecting), which the service
promises never to displace."""

import os
import ssl
import statistics
import threading
import time
import unittest

import dictra_local_testlib as t
from attack_support import sanitizer_build, tls, wav
import wire_oracle

GRACE = 1.0  # seconds a connection just opened or answered is never displaced


def read_answer(sock):
    """One answer's status on a connection that stays open: its head, then
    Content-Length bytes. ConnectionError when the service ends it first."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            raise ConnectionError("closed before an answer")
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    fields = dict(line.split(b":", 1) for line in head.split(b"\r\n")[1:])
    length = int({k.strip().lower(): v for k, v in fields.items()}[b"content-length"])
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            raise ConnectionError("closed inside an answer")
        body += part
    return int(head.split(b" ", 2)[1])


class ReconnectingClient(threading.Thread):
    """Keep-alive GET / requests (the service answers 405 at once), a few per
    connection, then a new connection; a request whose connection is closed
    or reset under it is noted and sent again on a new one."""

    GIVE_UP = 20  # lost requests: clients that displace each other would never finish

    def __init__(self, svc, connections, per_connection, timeout=t.WAIT_TIMEOUT):
        super().__init__(daemon=True)
        self.svc = svc
        self.connections = connections
        self.per_connection = per_connection
        self.timeout = timeout
        self.request = b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % svc.host.encode()
        self.answered = 0
        self.statuses = set()
        # (seconds since the client's previous request on that connection,
        # or since it connected; what went wrong)
        self.lost = []
        self.failure = None

    def run(self):
        try:
            for _ in range(self.connections):
                done = 0
                while done < self.per_connection:
                    if len(self.lost) >= self.GIVE_UP:
                        self.failure = "gave up after %d lost requests" % len(self.lost)
                        return
                    last = time.monotonic()
                    try:
                        sock = tls(self.svc, self.timeout)
                    except (ConnectionError, ssl.SSLError) as e:
                        self.lost.append((time.monotonic() - last, "handshake: " + type(e).__name__))
                        continue
                    try:
                        while done < self.per_connection:
                            sent = time.monotonic()
                            try:
                                sock.sendall(self.request)
                                self.statuses.add(read_answer(sock))
                            except (ConnectionError, ssl.SSLError) as e:
                                self.lost.append((sent - last, type(e).__name__))
                                break
                            last = sent
                            done += 1
                            self.answered += 1
                    finally:
                        sock.close()
        except Exception as e:  # noqa: BLE001 - reported by the test, with the client's figures
            self.failure = repr(e)


class BeyondTheCapTest(unittest.TestCase):
    CAP = 8

    def run_clients(self, svc, count, connections=6, per_connection=25):
        clients = [ReconnectingClient(svc, connections, per_connection) for _ in range(count)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(timeout=300)
        expected = connections * per_connection
        for i, c in enumerate(clients):
            with self.subTest(client=i):
                self.assertFalse(c.is_alive(), "client still running")
                self.assertIsNone(c.failure)
                self.assertEqual(c.answered, expected)
                self.assertEqual(c.statuses, {405})
        lost = [entry for c in clients for entry in c.lost]
        # Lost right after an answer (or a connect): the service displaced a
        # connection that was making progress.
        self.assertEqual([entry for entry in lost if entry[0] < GRACE], [], lost)
        # Only a client that stalled for a second may be displaced, and even
        # a loaded machine stalls a client that long only now and then.
        self.assertLessEqual(len(lost), 3, lost)
        return clients

    def test_twice_the_cap_of_reconnecting_clients_are_all_served(self):
        for count in (self.CAP + 4, 2 * self.CAP):
            with self.subTest(clients=count):
                with t.Service(workers=1, args=["--max-connections", str(self.CAP)]) as svc:
                    self.run_clients(svc, count)

    def test_slow_connections_at_the_cap_still_make_room(self):
        # The cap is full of connections that never send a head; valid
        # clients beyond it get in by displacing them, and once they are
        # gone, still do not displace each other.
        with t.Service(workers=1, args=["--max-connections", str(self.CAP)]) as svc:
            idle = [tls(svc, t.WAIT_TIMEOUT) for _ in range(self.CAP)]
            self.run_clients(svc, self.CAP + 4, connections=3, per_connection=10)
            for sock in idle:
                sock.settimeout(t.WAIT_TIMEOUT)
                try:
                    self.assertEqual(sock.recv(1), b"")
                except (ConnectionError, ssl.SSLError):
                    pass  # displaced with a reset
                sock.close()


def badly_signed_body(host, data_bytes):
    """A well-formed file-mode body of about 4/3 data_bytes whose signature
    is made with the wrong key. Zero bytes encode as "A"s, which need no
    escaping, so the body is built without quoting it byte by byte."""
    params = t.file_params(b"", engine="16k")
    params["DataLen"] = str(data_bytes)
    params["Data"] = "A" * (4 * ((data_bytes + 2) // 3))
    pairs = [k + b"=" + (v if k == b"Data" else wire_oracle.quote(v)) for k, v in wire_oracle.ordered(params)]
    mac = wire_oracle.signature(t.SECRET_KEY[::-1], wire_oracle.sign_string_pieces(host, params))
    return b"&".join(pairs) + b"&Signature=" + wire_oracle.quote(mac)


class BigBadBody(threading.Thread):
    """Posts the same large body again and again on new connections until
    stopped; counts the answers it read."""

    def __init__(self, svc, body):
        super().__init__(daemon=True)
        self.svc = svc
        self.head = (b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: %d\r\n\r\n" % (svc.host.encode(), len(body)))
        self.body = memoryview(body)
        self.answers = []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                sock = tls(self.svc, t.REQUEST_TIMEOUT)
            except (OSError, ssl.SSLError):
                continue
            try:
                sock.sendall(self.head)
                for i in range(0, len(self.body), 1 << 20):
                    if self.stop.is_set():
                        break
                    sock.sendall(self.body[i:i + (1 << 20)])
                else:
                    self.answers.append(read_answer(sock))
            except (OSError, ssl.SSLError):
                pass  # refused early and closed: it tries again
            finally:
                sock.close()


class ValidBehindBadBodiesTest(unittest.TestCase):
    """Valid small requests while other connections post 50 MiB bodies with
    a bad signature as fast as they can: answered about as fast as at rest
    (the bound of test_attack_table: a p99 under 2 s, 6 s for a sanitizer
    build, or four times the median at rest on this machine)."""

    P99_BOUND = 6.0 if t.SERVICE and sanitizer_build() else 2.0

    # 16 on two cores, where that many took a probe's p99 past 2 s; 32 on more.
    ATTACKERS = min(32, 8 * len(os.sched_getaffinity(0)))
    PROBES = 20

    def probe(self, svc, body):
        started = time.monotonic()
        status, _, answer = svc.exchange(body, timeout=t.REQUEST_TIMEOUT)
        self.assertEqual(status, 200, answer)
        return time.monotonic() - started

    def test_a_valid_probe_keeps_its_latency(self):
        with t.Service(workers=1) as svc:
            probe = t.signed_body(svc.host, t.file_params(wav(0.5), engine="16k"))
            rest = statistics.median(self.probe(svc, probe) for _ in range(self.PROBES))
            bad = badly_signed_body(svc.host, 3 * (50 << 20) // 4)
            attackers = [BigBadBody(svc, bad) for _ in range(self.ATTACKERS)]
            for a in attackers:
                a.start()
            try:
                # The attack in full swing: each of them has had a body refused.
                t.wait_until(lambda: all(a.answers for a in attackers), "every attacker's first answer", timeout=120,
                             pause=0.05)
                loaded = sorted(self.probe(svc, probe) for _ in range(self.PROBES))
            finally:
                for a in attackers:
                    a.stop.set()
                for a in attackers:
                    a.join(timeout=t.REQUEST_TIMEOUT)
            refused = {status for a in attackers for status in a.answers}
            p99 = loaded[min(len(loaded) - 1, int(0.99 * len(loaded)))]
            print("valid probes behind %d big bad bodies: at rest p50 %.3f s; under attack p50 %.3f s, p99 %.3f s; "
                  "attackers answered %s" % (self.ATTACKERS, rest, statistics.median(loaded), p99, sorted(refused)),
                  flush=True)
            self.assertNotIn(200, refused)
            self.assertLess(p99, max(self.P99_BOUND, 4 * rest), loaded)


if __name__ == "__main__":
    unittest.main()
