"""dictra-local tells systemd how it is doing (sd_notify): the test binds
the unix datagram socket systemd would and passes it in NOTIFY_SOCKET, as
a Type=notify unit does; no systemd is needed. READY=1 comes only once the
decoders are loaded and /readyz answers 200, STOPPING=1 on SIGTERM."""

import os
import select
import signal
import socket
import tempfile
import unittest

import dictra_local_testlib as t
from probe_support import Loading, get


class NotifySocket:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dictra-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def pending(self):
        """The messages already there, without waiting."""
        got = []
        while select.select([self.sock], [], [], 0)[0]:
            got.append(self.sock.recv(4096).decode())
        return got

    def next(self, what):
        ready, _, _ = select.select([self.sock], [], [], t.WAIT_TIMEOUT)
        if not ready:
            raise AssertionError("waited %d s for %s" % (t.WAIT_TIMEOUT, what))
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.dir)


def fields(message):
    return dict(line.split("=", 1) for line in message.splitlines())


class NotifyTest(unittest.TestCase):

    def test_ready_after_loading_then_stopping(self):
        notify = NotifySocket()
        svc = t.Service(workers=1, seam=True, env_extra={"NOTIFY_SOCKET": notify.path})
        try:
            with Loading(svc) as loading:
                self.assertEqual(get(svc, "/readyz", port=loading.port, ca=loading.ca)[::2], (503, "loading\n"))
                messages = notify.pending()
                self.assertEqual([fields(m) for m in messages], [{"STATUS": "loading 1 decoder"}])
                loading.release()
                ready = fields(notify.next("READY=1"))
            self.assertEqual(ready.get("READY"), "1", ready)
            self.assertIn("listening on https://localhost:%d" % svc.port, ready.get("STATUS", ""))
            # By the time systemd is told, readyz says so too.
            self.assertEqual(get(svc, "/readyz")[::2], (200, "ready\n"))
            self.assertEqual(svc.ready_line.split(" ca=")[0], "listening on https://localhost:%d" % svc.port)
            svc.proc.send_signal(signal.SIGTERM)
            stopping = fields(notify.next("STOPPING=1"))
            self.assertEqual(stopping.get("STOPPING"), "1", stopping)
            self.assertTrue(stopping.get("STATUS", "").startswith("draining"), stopping)
            self.assertEqual(svc.proc.wait(timeout=60), 0)
        finally:
            svc.cleanup()
            notify.close()


if __name__ == "__main__":
    unittest.main()
