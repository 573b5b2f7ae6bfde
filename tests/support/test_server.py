#!/usr/bin/env python3
"""Loopback HTTPS server for the client's tests, standard library only.

    python3 test_server.py --cert C --key K [--mode MODE] [--record-dir DIR]
                           [--port 0] [--host localhost:PORT] [--lifetime 120]
                           [--watch-stdin]

Prints exactly one line "listening on https://localhost:PORT" once it accepts
connections, then serves every connection on a thread of its own until it is
killed, its standard input closes (--watch-stdin) or --lifetime seconds pass.

Every request is read and checked independently of the client's own code by
loopback_https.py beside it (the encoding and signature rules come from
wire_oracle.py), to the exact bytes the client writes: method POST, path "/",
one "Host:" header equal to the configured host, one
"Content-Type:application/x-www-form-urlencoded", a Content-Length that
matches, body keys in the exact order of file or URL mode with Signature last,
values in canonical percent-encoding, the fixed parameter values, and the
HMAC-SHA1 signature recomputed over "POST" + host + "/?" + the form-decoded
pairs, under OMBREL_SECRET_KEY from the environment (OMBREL_SECRET_ID, when
set, must match SecretId). The verdict goes into the record and, in modes
verify and chunked, into the answer body, so a caller can tell that it got
the answer to its own request:
    {"verdict": "ok", "UsrAudioKey": ..., "DataLen": ..., "DataSHA256": ...}
    (file mode; DataSHA256 is the digest of the decoded recording)
    {"verdict": "ok", "UsrAudioKey": ..., "Url": ...}   (URL mode, Url as signed)
    {"verdict": "bad", "why": ...}

--record-dir receives, per accepted connection, "conn-NNNN.json" (written at
accept time) and per complete request "request-NNNN.json" with the raw bytes
received (base64), the parsed pairs, the verdict and the exact answer body
(base64). Each file appears whole (written aside, then renamed), and a
request's record is written before any byte of its answer is sent.

Modes (what the server does once it has read and recorded a request):
  verify            200 with the verdict and a Content-Length
  chunked           200, the verdict and ~7 KB of filler in 1..13-byte chunks
  empty             200 with an empty body
  status500         500 with a short JSON body
  never             no answer; waits for the client to hang up
  close-mid         headers and half the announced body, then an orderly close
  reset             headers and half the body, then a TCP reset (SO_LINGER 0)
  malformed-status  "HTTP/1.1 OK 200" as the status line
  long-body         the verdict, then bytes beyond the Content-Length
  trickle           headers, then one byte of body per second
  redirect          302 to https://HOST/moved (this same server, so a followed
                    redirect would show up as a second request)
  continue-nothing  "100 Continue", then nothing
  conn-close        as verify, with "Connection: close", then closes
  idle-close        as verify, then closes at once without saying so (as a
                    service does whose idle time-out ends a kept connection)
  drop-reused       as verify for a connection's first request; a later one
                    on the same connection is read, not recorded, and the
                    connection closed without an answer (a close that
                    crosses the client's next request)
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_https import Listener, RequestError, verify  # noqa: E402

MODES = ("verify", "chunked", "empty", "status500", "never", "close-mid", "reset",
         "malformed-status", "long-body", "trickle", "redirect", "continue-nothing",
         "conn-close", "idle-close", "drop-reused")


class Recorder:
    """Numbered record files, each written aside and renamed into place."""

    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.counters = {"conn": 0, "request": 0}
        if directory:
            os.makedirs(directory, exist_ok=True)

    def write(self, kind, record):
        with self.lock:
            self.counters[kind] += 1
            number = self.counters[kind]
        record["n"] = number
        if self.directory:
            name = "%s-%04d.json" % (kind, number)
            aside = os.path.join(self.directory, "." + name + ".part")
            with open(aside, "w", encoding="ascii") as out:
                json.dump(record, out, indent=1, sort_keys=True)
            os.rename(aside, os.path.join(self.directory, name))
        return number


def b64(data):
    return base64.b64encode(data).decode("ascii")


class Exchange:
    """One connection: reads requests, records and answers them per mode."""

    def __init__(self, server, connection):
        self.server = server
        self.connection = connection
        self.conn = connection.sock
        self.requests_seen = 0

    def answer_body(self, verdict):
        return (json.dumps(verdict, sort_keys=True) + "\n").encode("ascii")

    def run(self):
        mode = self.server.mode
        while True:
            try:
                request = self.connection.read_request()
            except RequestError as err:
                self.server.recorder.write("request", {
                    "verdict": "bad", "why": "unreadable request: %s" % err, "mode": mode})
                return
            if request is None:
                return
            self.requests_seen += 1
            if mode == "drop-reused" and self.requests_seen > 1:
                return
            record = {"mode": mode, "raw_b64": b64(request.raw), "request_line": request.request_line,
                      "headers": request.header_lines, "body_length": request.body_length}
            checked = verify(request, self.server.host, self.server.secret_key, self.server.secret_id)
            if checked.ok:
                fields = checked.fields
                verdict = {"verdict": "ok", "UsrAudioKey": fields["UsrAudioKey"].decode("ascii")}
                if "DataLen" in fields:
                    verdict["DataLen"] = fields["DataLen"].decode("ascii")
                    verdict["DataSHA256"] = hashlib.sha256(checked.audio).hexdigest()
                if "Url" in fields:
                    verdict["Url"] = fields["Url"].decode("latin-1")
                record["keys"] = checked.keys
            else:
                verdict = {"verdict": "bad", "why": checked.why}
            record["verdict"] = verdict["verdict"]
            record["why"] = verdict.get("why", "")
            if not self.respond(mode, verdict, record):
                return

    def respond(self, mode, verdict, record):
        """Records the request with the answer it is about to get, then sends
        that answer. Returns True when the connection may carry another request."""
        body = self.answer_body(verdict)
        recorder = self.server.recorder
        send = self.conn.sendall

        def record_and(answer_body):
            record["response_b64"] = b64(answer_body)
            recorder.write("request", record)

        if mode in ("verify", "idle-close", "drop-reused"):
            record_and(body)
            send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                 % len(body) + body)
            return mode != "idle-close"
        if mode == "conn-close":
            record_and(body)
            send(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        if mode == "chunked":
            # The verdict, then filler, in chunks of 1 to 13 bytes, each in a
            # TLS record of its own.
            filler = b"".join(b"%05d:abcdefghijklmnopqrstuvwxyz\n" % i for i in range(200))
            whole = body + filler
            record_and(whole)
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            pos, step = 0, 1
            while pos < len(whole):
                piece = whole[pos:pos + step]
                send(b"%x\r\n" % len(piece) + piece + b"\r\n")
                pos += len(piece)
                step = step % 13 + 1
            send(b"0\r\n\r\n")
            return True
        if mode == "empty":
            record_and(b"")
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return True
        if mode == "status500":
            answer = b'{"error":"internal","status":500}\n'
            record_and(answer)
            send(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
            return True
        if mode == "redirect":
            answer = b"moved\n"
            record_and(answer)
            # Points back at this server, so a client that followed it would
            # show up here as a second request.
            location = "https://%s/moved" % self.server.host
            send(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: %d\r\n\r\n"
                 % (location.encode("ascii"), len(answer)) + answer)
            return True
        if mode == "long-body":
            answer = body + b"EXCESS-BYTES-BEYOND-CONTENT-LENGTH\n" * 8
            record_and(answer)
            send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + answer)
            return False
        if mode == "malformed-status":
            record_and(body)
            send(b"HTTP/1.1 OK 200\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        if mode in ("close-mid", "reset"):
            record_and(body[:len(body) // 2])
            send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2])
            if mode == "reset":
                # SO_LINGER 0: close() sends a TCP RST instead of a FIN.
                self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                try:
                    self.conn.unwrap()  # orderly TLS close_notify, then FIN
                except (OSError, ssl.SSLError):
                    pass
            return False
        if mode == "trickle":
            record_and(b"")
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            while True:
                send(b".")
                time.sleep(1)
        if mode in ("never", "continue-nothing"):
            record_and(b"")
            if mode == "continue-nothing":
                send(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wait_for_close()
            return False
        raise AssertionError(mode)

    def wait_for_close(self):
        self.conn.settimeout(None)
        try:
            while self.conn.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass


class Server:
    def __init__(self, args):
        self.mode = args.mode
        self.recorder = Recorder(args.record_dir)
        self.secret_key = os.environb.get(b"OMBREL_SECRET_KEY", b"")
        self.secret_id = os.environb.get(b"OMBREL_SECRET_ID")
        self.listener = Listener(args.cert, args.key, port=args.port, backlog=64)
        self.port = self.listener.port
        self.host = (args.host or "localhost:{port}").replace("{port}", str(self.port))

    def serve(self):
        self.listener.serve(lambda connection: Exchange(self, connection).run(),
                            on_accept=lambda _number, peer: self.recorder.write("conn", {"peer": "%s:%d" % peer}),
                            on_error=lambda peer, err: log("connection from %s:%d ended: %s" % (peer[0], peer[1], err)))


def log(text):
    sys.stderr.write("test_server: %s\n" % text)
    sys.stderr.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", choices=MODES, default="verify")
    parser.add_argument("--record-dir")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", help="host the client is configured with; {port} stands for the port "
                        "(default localhost:{port})")
    parser.add_argument("--lifetime", type=float, default=120.0, help="seconds until the server stops itself")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")
    args = parser.parse_args()

    server = Server(args)

    def stop_later():
        time.sleep(args.lifetime)
        log("lifetime of %g s over, stopping" % args.lifetime)
        os._exit(0)

    def stop_on_eof():
        while os.read(0, 4096):
            pass
        os._exit(0)

    threading.Thread(target=stop_later, daemon=True).start()
    if args.watch_stdin:
        threading.Thread(target=stop_on_eof, daemon=True).start()
    sys.stdout.write("listening on https://localhost:%d\n" % server.port)
    sys.stdout.flush()
    try:
        server.serve()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
