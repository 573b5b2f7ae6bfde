"""dictra-local's memory: --max-memory counts what requests hold as it
arrives, and a large recording's peak stays within a bound.

Memory is read from /proc/PID/status (VmRSS, and VmHWM after resetting it
through /proc/PID/clear_refs)."""

import os
import shutil
import socket
import tempfile
import time
import unittest

import dictra_local_testlib as t
from attack_support import MiB, quick_signed_body, sanitizer_build, status_kib, tls, wav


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
