"""Helpers of the probe, metrics, notify and SIGHUP tests: one plain request
on a connection of its own, the test seam's holds, and a service started with
its decoders held before they load."""

import http.client
import os
import ssl
import threading

import dictra_local_testlib as t

MiB = 1 << 20


def get(svc, path, method="GET", port=None, ca=None):
    """One request on a connection of its own: (status, headers, body text)."""
    context = ssl.create_default_context(cafile=ca or svc.ca)
    conn = http.client.HTTPSConnection("localhost", port or svc.port, context=context, timeout=t.REQUEST_TIMEOUT)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        body = resp.read().decode("utf-8", "replace")
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


def make_hold(svc, name):
    os.makedirs(svc.seam_dir, exist_ok=True)
    with open(os.path.join(svc.seam_dir, name), "wb"):
        pass


def drop_hold(svc, name):
    try:
        os.unlink(os.path.join(svc.seam_dir, name))
    except FileNotFoundError:
        pass


class Loading:
    """Starts svc with its decoders held before they load; the port comes
    from the seam's state line once it listens, the CA from the state
    directory. release() lets the decoders load; the context's end waits
    for the ready line."""

    def __init__(self, svc):
        self.svc = svc
        self.error = None

    def __enter__(self):
        make_hold(self.svc, "hold-loading")
        self.thread = threading.Thread(target=self._start)
        self.thread.start()
        self.port = self.svc.wait_for("the service to listen before it loads", decoders=0,
                                      condition=lambda s: s.get("port", 0) > 0)["port"]
        self.ca = os.path.join(self.svc.state_dir, "ca.pem")
        return self

    def _start(self):
        try:
            self.svc.start()
        except Exception as e:  # reported by __exit__
            self.error = e

    def release(self):
        drop_hold(self.svc, "hold-loading")

    def __exit__(self, *exc):
        self.release()
        self.thread.join(timeout=t.START_TIMEOUT)
        if self.error:
            raise self.error
