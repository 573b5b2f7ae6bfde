"""dictra-local under more load than it has decoders for: a bounded line
waits, the rest are told at once to come back; and how many decoders it
starts without --workers."""

import os
import subprocess
import threading
import time
import unittest

import dictra_local_testlib as t
from attack_support import MiB, wav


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


if __name__ == "__main__":
    unittest.main()
