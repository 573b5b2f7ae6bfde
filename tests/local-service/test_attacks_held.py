"""dictra-local under held and slow connections: valid clients are answered
while 200 connections are held, and at the cap a new connection displaces
the oldest idle one."""

import socket
import threading
import time
import unittest

import dictra_local_testlib as t
from attack_support import HEAD_TIMEOUT, client_hello, closed_by_peer, tls, wav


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


if __name__ == "__main__":
    unittest.main()
