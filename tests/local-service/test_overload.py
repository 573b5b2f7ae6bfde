"""dictra-local past its connection cap, on loopback only: more clients than
--max-connections, each doing keep-alive requests one after another and
reconnecting, must all be served without being displaced by each other,
while connections that make no progress are still displaced to let them in.

Nothing here is timed: each client does a fixed number of requests, and a
reset counts against the service only when the client had sent its request
within a second of its previous one (or of connecting), which the service
promises never to displace."""

import socket
import ssl
import threading
import time
import unittest

import dictra_local_testlib as t

GRACE = 1.0  # seconds a connection just opened or answered is never displaced


def tls(svc, timeout):
    raw = socket.create_connection(("127.0.0.1", svc.port), timeout=timeout)
    return svc.context().wrap_socket(raw, server_hostname="localhost")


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


if __name__ == "__main__":
    unittest.main()
