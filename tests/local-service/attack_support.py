"""What the tests of dictra-local as a hostile client sees it share
(test_attacks_*.py, test_attack_table.py, test_state_crash.py): quiet WAV
recordings and minutes of speech, the service's memory figures from
/proc/PID/status, TLS sockets to it with reads that end when the service
closes, a bare TLS ClientHello, a fast signed body for large recordings,
and whether the service is a sanitizer build.
"""

import io
import os
import re
import socket
import ssl
import struct
import threading
import wave

import dictra_local_testlib as t
import wire_oracle

MiB = 1 << 20
HEAD_TIMEOUT = 10  # seconds the service gives a connection to deliver a head
SPEECH = ("please call me back when you get home, what time does the train leave tomorrow morning, "
          "i need to buy milk and bread on the way home, can you turn off the lights in the kitchen, "
          "the meeting has been moved to next thursday")


def wav(seconds=1.0, rate=16000, pattern=(0, 3, 0, -3)):
    """A mono 16-bit WAV of a faint repeating pattern (quiet enough to be silence)."""
    frames = int(rate * seconds)
    block = b"".join(struct.pack("<h", v) for v in pattern)
    data = (block * (frames // len(pattern) + 1))[:frames * 2]
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data)
    return out.getvalue()


def minutes_of_speech(directory):
    """Three minutes of speech at 16 kHz: many seconds of decoding on any machine."""
    path = os.path.join(directory, "speech-3min.wav")
    if not os.path.exists(path):
        once = os.path.join(directory, "speech-12s.wav")
        t.speak(SPEECH, once)
        t.run(["sox", once, path, "repeat", "14"])
    return t.read(path)


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class RssSampler:
    """The largest VmRSS seen while the block runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_kib = 0
        self._done = threading.Event()

    def __enter__(self):
        self.start_kib = status_kib(self.pid, "VmRSS")
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._done.wait(0.02):
            self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmRSS"))

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmRSS"))

    @property
    def growth_mib(self):
        return (self.peak_kib - self.start_kib) / 1024.0


def tls(svc, timeout=20):
    raw = socket.create_connection(("127.0.0.1", svc.port), timeout=timeout)
    return svc.context().wrap_socket(raw, server_hostname="localhost")


def read_until_closed(sock, limit=1 << 20):
    """Everything the service sends until it closes (or resets) the connection."""
    data = b""
    while len(data) < limit:
        try:
            part = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not part:
            break
        data += part
    return data


def read_answer(sock):
    """One answer on a connection that stays open: its head and Content-Length bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return data
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            break
        body += part
    return head + b"\r\n\r\n" + body


def closed_by_peer(sock, within):
    """True when the service ends the connection within the given seconds."""
    sock.settimeout(within)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError, ssl.SSLEOFError):
        return True
    except (socket.timeout, TimeoutError):
        return False


def client_hello():
    """The first flight of a TLS client, to send at any pace."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def quick_signed_body(host, params):
    """t.signed_body() for a large recording: only base64's "+", "/" and "="
    need escaping in Data, which is much faster than quoting it byte by byte."""
    pairs = [k + b"=" + (wire_oracle.quote_base64(v) if k == b"Data" else wire_oracle.quote(v))
             for k, v in wire_oracle.ordered(params)]
    mac = wire_oracle.signature(t.SECRET_KEY, wire_oracle.sign_string_pieces(host, params))
    return b"&".join(pairs) + b"&Signature=" + wire_oracle.quote(mac)


def sanitizer_build():
    """A sanitizer's allocator keeps freed memory for itself: no figures then."""
    with open(t.SERVICE, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary
