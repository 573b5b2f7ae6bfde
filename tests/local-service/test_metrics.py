"""GET /metrics of dictra-local, read with the Prometheus project's own
parser (python3-prometheus-client): scraped while every decoder is held and
requests are refused around it, and after they are answered. Its counters
must equal the requests this test made, by status, and its byte counts at
least what was sent and received."""

import http.client
import ssl
import threading
import unittest

from prometheus_client.parser import text_string_to_metric_families

import dictra_local_testlib as t
from attack_support import wav
from probe_support import get


def scrape(svc):
    """{(sample name, frozenset of labels): value}, parsed from the text; fails on text the parser refuses."""
    status, headers, text = get(svc, "/metrics")
    assert status == 200, (status, text)
    assert headers["content-type"].startswith("text/plain; version=0.0.4"), headers
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


def by_code(samples):
    return {int(dict(labels)["code"]): v for (name, labels), v in samples.items()
            if name == "dictra_local_requests_total" and v}


class MetricsUnderLoadTest(unittest.TestCase):

    def test_counts_while_decoders_are_held_and_after(self):
        with t.Service(workers=1, args=["--queue", "2", "--max-body", "1000000"], seam=True) as svc:
            recording = wav(1.0)
            body = t.signed_body(svc.host, t.file_params(recording, engine="16k"))
            answers = []
            lock = threading.Lock()

            def send(**kw):
                result = svc.exchange(kw.pop("body", body), **kw)
                with lock:
                    answers.append(result)

            before = scrape(svc)
            self.assertEqual(by_code(before), {})
            self.assertEqual(value(before, "dictra_local_decoders"), 1)
            self.assertEqual(value(before, "dictra_local_ready"), 1)

            svc.hold()
            valid = [threading.Thread(target=send) for _ in range(3)]
            valid[0].start()
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            valid[1].start()
            valid[2].start()
            svc.wait_for("two requests in line", waiting=2)
            # Refused meanwhile, side by side: the queue is full (503), a
            # body over --max-body (413), no such path (404), GET / (405).
            refused = [threading.Thread(target=send, kwargs=kw) for kw in (
                {}, {}, {"body": "x" * 1000001}, {"body": "", "method": "GET", "target": "/nothing"},
                {"body": "", "method": "GET", "target": "/nothing"}, {"body": "", "method": "GET"})]
            try:
                for thread in refused:
                    thread.start()
                for thread in refused:
                    thread.join(timeout=t.REQUEST_TIMEOUT)
                held = scrape(svc)  # every decoder held, the queue full
                self.assertEqual(by_code(held), {503: 2, 413: 1, 404: 2, 405: 1})
                self.assertEqual(value(held, "dictra_local_decoders_busy"), 1)
                self.assertEqual(value(held, "dictra_local_queue_length"), 2)
                self.assertEqual(value(held, "dictra_local_queue_limit"), 2)
                self.assertEqual(value(held, "dictra_local_ready"), 0)
                self.assertGreater(value(held, "dictra_local_memory_budget_used_bytes"), 0)
                self.assertEqual(value(held, "dictra_local_memory_budget_limit_bytes"), 1 << 30)
                self.assertGreaterEqual(value(held, "dictra_local_connections"), 3)  # the three valid ones
                self.assertEqual(value(held, "dictra_local_decode_duration_seconds_count"), 0)
            finally:
                svc.release()
                for thread in valid:
                    thread.join(timeout=t.REQUEST_TIMEOUT)

            after = scrape(svc)
            statuses = sorted(a[0] for a in answers)
            self.assertEqual(statuses, [200] * 3 + [404] * 2 + [405, 413] + [503] * 2)
            self.assertEqual(by_code(after), {200: 3, 503: 2, 413: 1, 404: 2, 405: 1})
            self.assertEqual(value(after, "dictra_local_request_duration_seconds_count"), len(answers))
            self.assertEqual(value(after, "dictra_local_request_duration_seconds_bucket", le="+Inf"), len(answers))
            self.assertEqual(value(after, "dictra_local_decode_duration_seconds_count"), 3)
            self.assertAlmostEqual(value(after, "dictra_local_audio_decoded_seconds_total"), 3.0, places=6)
            self.assertEqual(value(after, "dictra_local_decoders_busy"), 0)
            self.assertEqual(value(after, "dictra_local_queue_length"), 0)
            self.assertEqual(value(after, "dictra_local_memory_budget_used_bytes"), 0)
            self.assertEqual(value(after, "dictra_local_ready"), 1)
            # The bodies of the three valid requests came in whole; every
            # answer's body went out (its Content-Length, as the client read it).
            self.assertGreaterEqual(value(after, "dictra_local_received_bytes_total"), 3 * len(body))
            sent = sum(int(a[1]["content-length"]) for a in answers)
            self.assertGreaterEqual(value(after, "dictra_local_sent_bytes_total"), sent)
            # Counters only grow between scrapes.
            for key, v in held.items():
                if key[0].endswith(("_total", "_count")):
                    self.assertGreaterEqual(after[key], v, key)

    def test_a_scrape_is_answered_while_the_decoders_are_held(self):
        # The scrape is made on the event loop: it needs no decoder and no handler thread.
        with t.Service(workers=1, args=["--queue", "1"], seam=True) as svc:
            body = t.signed_body(svc.host, t.file_params(wav(1.0), engine="16k"))
            svc.hold()
            threads = [threading.Thread(target=svc.exchange, args=(body,)) for _ in range(2)]
            threads[0].start()
            svc.wait_for("the decoder taken and held", busy=1, held=1)
            threads[1].start()
            svc.wait_for("one request in line", waiting=1)
            try:
                # A keep-alive connection: scrapes one after another on it.
                conn = http.client.HTTPSConnection("localhost", svc.port, timeout=t.REQUEST_TIMEOUT,
                                                   context=ssl.create_default_context(cafile=svc.ca))
                for _ in range(3):
                    conn.request("GET", "/metrics")
                    resp = conn.getresponse()
                    text = resp.read().decode()
                    self.assertEqual(resp.status, 200)
                    names = {f.name for f in text_string_to_metric_families(text)}
                    self.assertIn("dictra_local_decoders_busy", names)
                conn.close()
            finally:
                svc.release()
                for thread in threads:
                    thread.join(timeout=t.REQUEST_TIMEOUT)


if __name__ == "__main__":
    unittest.main()
