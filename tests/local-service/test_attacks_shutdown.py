"""dictra-local stopping and left: a stop signal with requests in flight, a
second signal, and clients that close their connection while their
recording is decoded or waits for a decoder. Time bounds are generous: they
tell "answered" from "stuck", never fast from slow."""

import io
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest
import wave

import dictra_local_testlib as t
from attack_support import minutes_of_speech, quick_signed_body, read_answer, read_until_closed, tls, wav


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


if __name__ == "__main__":
    unittest.main()
