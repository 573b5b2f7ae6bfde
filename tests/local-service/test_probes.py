"""dictra-local's probes, GET /healthz and GET /readyz, in each state the
service can be in: loading its decoders (held there by the test seam's
hold-loading), ready, every decoder held and the queue full, the memory
budget full, and draining after a stop signal (held by hold-stop before the
port closes). Every state is held while it is probed; nothing here depends
on how fast the machine is."""

import http.client
import re
import signal
import socket
import ssl
import threading
import unittest

import dictra_local_testlib as t
from attack_support import wav
from probe_support import MiB, Loading, drop_hold, get, make_hold


class ProbeStatesTest(unittest.TestCase):

    def test_loading_then_ready(self):
        svc = t.Service(workers=1, seam=True)
        try:
            with Loading(svc) as loading:
                at = dict(port=loading.port, ca=loading.ca)
                self.assertEqual(get(svc, "/healthz", **at)[::2], (200, "ok\n"))
                status, headers, body = get(svc, "/readyz", **at)
                self.assertEqual((status, body), (503, "loading\n"))
                self.assertTrue(headers["content-type"].startswith("text/plain"))
                # A recognition request meanwhile is told to come back, and
                # the ready line (what clients wait on) is not out yet.
                conn = http.client.HTTPSConnection("localhost", loading.port, timeout=t.REQUEST_TIMEOUT,
                                                   context=ssl.create_default_context(cafile=loading.ca))
                status, headers, answer = svc.exchange("x=1", host="localhost:%d" % loading.port, conn=conn)
                self.assertEqual(status, 503, answer)
                self.assertEqual(answer["error"]["code"], "ServiceBusy")
                self.assertIn("loading", answer["error"]["message"])
                self.assertEqual(headers.get("retry-after"), "1")
                self.assertIsNone(svc.ready_line)
                loading.release()
            self.assertEqual(svc.port, loading.port)
            self.assertEqual(get(svc, "/readyz")[::2], (200, "ready\n"))
            # HEAD as GET without the body; other methods are refused.
            status, headers, body = get(svc, "/readyz", method="HEAD")
            self.assertEqual((status, body, headers["content-length"]), (200, "", "6"))
            for path in ("/healthz", "/readyz", "/metrics"):
                status, headers, _ = get(svc, path, method="POST")
                self.assertEqual((status, headers.get("allow")), (405, "GET, HEAD"), path)
            status, answer = svc.recognise(wav(0.5))
            self.assertEqual(status, 200, answer)
        finally:
            svc.cleanup()

    def test_every_decoder_held_and_the_queue_full(self):
        with t.Service(workers=1, args=["--queue", "1"], seam=True) as svc:
            body = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k"))
            results = []
            svc.hold()
            threads = [threading.Thread(target=lambda: results.append(svc.exchange(body))) for _ in range(2)]
            threads[0].start()
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            self.assertEqual(get(svc, "/readyz")[::2], (200, "ready\n"))  # one may still wait
            threads[1].start()
            svc.wait_for("one request in line", waiting=1)
            try:
                status, _, reason = get(svc, "/readyz")
                self.assertEqual((status, reason),
                                 (503, "queue full: 1 of 1 decoders at work, 1 of 1 requests waiting\n"))
                self.assertEqual(get(svc, "/healthz")[::2], (200, "ok\n"))
                # What readyz says is what a request meets now.
                status, answer = svc.recognise(wav(0.5))
                self.assertEqual(status, 503, answer)
                self.assertEqual(answer["error"]["code"], "ServiceBusy")
            finally:
                svc.release()
                for thread in threads:
                    thread.join(timeout=t.REQUEST_TIMEOUT)
            self.assertEqual([r[0] for r in results], [200, 200])
            svc.wait_for("the decoder given back", busy=0, waiting=0)
            self.assertEqual(get(svc, "/readyz")[::2], (200, "ready\n"))

    def test_memory_budget_full(self):
        # One request at --max-body may need twice its body while it is
        # verified; the budget is a little more than that, so that a body
        # on its way that holds 12 MiB leaves too little for another.
        max_body = 8 * MiB
        args = ["--max-body", str(max_body), "--max-audio-seconds", "100", "--max-memory", str(17 * MiB)]
        with t.Service(workers=1, args=args, seam=True) as svc:
            self.assertEqual(get(svc, "/readyz")[::2], (200, "ready\n"))
            raw = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
            sock = svc.context().wrap_socket(raw, server_hostname="localhost")
            try:
                sock.sendall(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             b"Content-Length: %d\r\n\r\n" % (svc.host.encode(), max_body) + b"a" * (6 * MiB))
                state = svc.wait_for("a body holding 12 MiB of the budget", shares=1,
                                     condition=lambda s: s["memory"] >= 12 * MiB)
                status, _, reason = get(svc, "/readyz")
                self.assertEqual(status, 503, reason)
                m = re.fullmatch(r"memory budget full: (\d+) of (\d+) bytes held, a request may need (\d+)\n", reason)
                self.assertTrue(m, reason)
                held, limit, need = map(int, m.groups())
                self.assertEqual(limit, 17 * MiB)
                self.assertGreaterEqual(held, state["memory"])
                self.assertGreaterEqual(need, 2 * max_body)  # a body at --max-body, counted twice
                self.assertLess(limit - held, need)
            finally:
                sock.close()
            svc.wait_for("the body's share given back", shares=0, memory=0)
            self.assertEqual(get(svc, "/readyz")[::2], (200, "ready\n"))

    def test_draining_with_a_request_in_flight(self):
        with t.Service(workers=1, seam=True) as svc:
            body = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k"))
            results = []
            svc.hold()
            thread = threading.Thread(target=lambda: results.append(svc.exchange(body)))
            thread.start()
            try:
                svc.wait_for("the decoder taken and held", busy=1, held=1)
                make_hold(svc, "hold-stop")
                svc.proc.send_signal(signal.SIGTERM)
                t.wait_until(lambda: get(svc, "/readyz")[0] == 503, "readyz to turn 503 after SIGTERM")
                self.assertEqual(get(svc, "/readyz")[::2], (503, "draining\n"))
                self.assertEqual(get(svc, "/healthz")[::2], (200, "ok\n"))
                drop_hold(svc, "hold-stop")
                t.wait_until(lambda: not svc.accepting(), "the port to close")
            finally:
                drop_hold(svc, "hold-stop")
                svc.release()
                thread.join(timeout=t.REQUEST_TIMEOUT)
            self.assertEqual(results[0][0], 200, results)
            self.assertEqual(svc.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
