#!/usr/bin/env python3
"""Loopback HTTPS server for dictra's tests, Python standard library only.

    python3 cli_test_server.py --cert C --key K --log FILE [--faults FILE]
                               [--delay SECONDS] [--hold FILE] [--lifetime 120]

Prints "listening on https://localhost:PORT" once it accepts connections and
serves each connection on a thread of its own, keeping it open between
requests, until standard input closes or --lifetime seconds pass.

Every request is read and checked by tests/support/loopback_https.py, to the
exact bytes the client library writes (form body, key order and values,
HMAC-SHA1 signature under OMBREL_SECRET_KEY from the environment), and gets
one JSON line in --log as it arrives:
    {"conn": N, "verdict": "ok"|"bad", "why": ..., "source": "1"|"0",
     "engine": ..., "format": ..., "sha256": <digest of the decoded Data>,
     "url": ..., "answer": "ok"|"reset"|"503"|...}
and, unless a fault says otherwise, a 200 answer whose body is the same
JSON without "answer", so that a caller can tell its answer is its own.

--faults names a JSON object from a recording's digest (or a URL) to a fault:
  "reset-first"  the first request for it gets the head and half a body of
                 an answer, then a TCP reset; later ones the normal answer
  "503-first"    the first gets 503 with a short JSON body, later ones 200
  "503-always"   every one gets 503
  "404"          every one gets 404 with a short JSON body
  "400-unsupported" every one gets 400 with the service's error object
                 ({"error": {"code": "UnsupportedAudio", "message": ...}})
--delay holds every answer back that many seconds (a slow service).
--hold FILE holds every answer back while FILE exists (a test releases them
by removing it, once it has seen what it waits for).
--keep-audio DIR writes each file-mode request's decoded Data to DIR/<sha256>
(for tests that look at what was sent, e.g. a converted WAV).
--any-header-spacing checks the Host and Content-Type headers by their
values, not their bytes, and the body's escapes loosely (for a peer written
with another HTTP library, e.g. bench/cli_py_pool.py).
"""

import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback_https import Listener, verify  # noqa: E402


class Server:
    def __init__(self, args):
        self.secret_key = os.environb.get(b"OMBREL_SECRET_KEY", b"")
        self.faults = {}
        if args.faults:
            with open(args.faults) as f:
                self.faults = json.load(f)
        self.delay = args.delay
        self.hold = args.hold
        self.keep_audio_dir = args.keep_audio
        self.log = open(args.log, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.seen = {}
        self.any_header_spacing = args.any_header_spacing
        self.listener = Listener(args.cert, args.key, backlog=256)
        self.port = self.listener.port
        self.host = "localhost:%d" % self.port

    def note(self, record):
        """Logs a request and says which time this key has been seen."""
        with self.lock:
            key = record.get("sha256") or record.get("url") or ""
            self.seen[key] = self.seen.get(key, 0) + 1
            record["nth"] = self.seen[key]
            record["answer"] = self.fault_for(key, record["nth"])
            self.log.write(json.dumps(record, sort_keys=True) + "\n")
            self.log.flush()
            return record["answer"]

    def fault_for(self, key, nth):
        fault = self.faults.get(key, "")
        if fault == "reset-first" and nth == 1:
            return "reset"
        if fault == "503-first" and nth == 1 or fault == "503-always":
            return "503"
        if fault == "404":
            return "404"
        if fault == "400-unsupported":
            return "400-unsupported"
        return "ok"

    def serve(self):
        # Connections are numbered from 1 in the order they are accepted.
        self.listener.serve(self.handle)

    def handle(self, connection):
        while True:
            request = connection.read_request()
            if request is None or not self.answer(connection.sock, connection.number, request):
                return

    def answer(self, conn, number, request):
        record = {"conn": number}
        checked = verify(request, self.host, self.secret_key, exact_wire=not self.any_header_spacing)
        record["verdict"] = "ok" if checked.ok else "bad"
        if not checked.ok:
            record["why"] = checked.why
        for name, key in (("source", "SourceType"), ("engine", "EngSerViceType"), ("format", "VoiceFormat")):
            if key in checked.fields:
                record[name] = checked.fields[key].decode("utf-8", "replace")
        if checked.audio is not None:
            record["sha256"] = hashlib.sha256(checked.audio).hexdigest()
            keep_audio(self.keep_audio_dir, record["sha256"], checked.audio)
        if "Url" in checked.fields:
            record["url"] = checked.fields["Url"].decode("utf-8", "replace")
        fault = self.note(record)
        del record["answer"]
        if self.delay:
            time.sleep(self.delay)
        while self.hold and os.path.exists(self.hold):
            time.sleep(0.01)
        text = (json.dumps(record, sort_keys=True) + "\n").encode()
        if fault == "400-unsupported":
            send_unsupported_audio_answer(conn)
            return True
        if fault == "reset":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text[:len(text) // 2])
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        status = {"ok": b"200 OK", "503": b"503 Service Unavailable", "404": b"404 Not Found"}[fault]
        if fault != "ok":
            text = json.dumps({"error": fault}).encode()
        conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % len(text) + text)
        return True


def keep_audio(folder, digest, audio):
    """--keep-audio: the recording as it reached the service, by its digest."""
    if not folder:
        return
    with open(os.path.join(folder, digest), "wb") as f:
        f.write(audio)


def send_unsupported_audio_answer(conn):
    """The "400-unsupported" fault: a refusal in the service's own error shape."""
    text = json.dumps({"request_id": "test", "error": {
        "code": "UnsupportedAudio", "message": "the recording's sample rate is 44100 Hz but EngSerViceType "
                                               "\"16k\" needs 16000 Hz"}}).encode()
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                 % len(text) + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--faults")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--hold")
    parser.add_argument("--keep-audio")
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--any-header-spacing", action="store_true")
    args = parser.parse_args()
    server = Server(args)
    threading.Thread(target=server.serve, daemon=True).start()
    print("listening on https://localhost:%d" % server.port, flush=True)
    # Ends when the test closes our standard input, or at the lifetime's end.
    watcher = threading.Thread(target=sys.stdin.read, daemon=True)
    watcher.start()
    watcher.join(args.lifetime)


if __name__ == "__main__":
    main()
