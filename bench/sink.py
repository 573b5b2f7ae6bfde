#!/usr/bin/env python3
"""Loopback HTTPS sink for timing whole submissions.

Listens on 127.0.0.1 only, serves each connection on a thread of its own,
answers "Expect: 100-continue" at once, reads the whole body and answers at
once with a small JSON text. With --keep-alive a connection stays open for
the next request until the client closes it; otherwise each answer closes
it. It exists to be fast and neutral, so that the clients' own costs
dominate what bench/compare measures.

While the file named by --verify-while exists, each request is checked
before it is answered by tests/support/loopback_https.py, as the test servers
check it (headers in any HTTP spelling, since the Python peers write them
their own way): key order and values, DataLen against the decoded Data, and
the HMAC-SHA1 signature under the key in the environment variable
OMBREL_SECRET_KEY (never printed); its log line then carries "ok", the
"error" found, the "keys" and the SHA-1 of the decoded Data. One JSON line
per request goes to --log.

Prints "PORT <n>" on its first line of output once it listens; ends on
SIGTERM or when --idle seconds pass without a connection.
"""
import argparse
import hashlib
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from loopback_https import Listener, verify  # noqa: E402


def checked(request, host, secret_key):
    """The log's fields for a request checked in full."""
    verdict = verify(request, host, secret_key, exact_wire=False)
    result = {"ok": verdict.ok}
    if verdict.pairs is not None:
        result["keys"] = verdict.keys
    if not verdict.ok:
        result["error"] = verdict.why
    if verdict.audio is not None:
        result["data_sha1"] = hashlib.sha1(verdict.audio).hexdigest()
    return result


def answer(conn, status, payload, keep_alive):
    text = json.dumps(payload, separators=(",", ":")).encode()
    conn.sendall(
        b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: "
        + str(len(text)).encode() + (b"" if keep_alive else b"\r\nConnection: close") + b"\r\n\r\n" + text)


class Log:
    """One JSON line per request or failure, from any connection's thread."""

    def __init__(self, path):
        self.file = open(path, "a") if path else None
        self.lock = threading.Lock()
        self.served = 0

    def next_request(self):
        with self.lock:
            self.served += 1
            return self.served

    def write(self, entry):
        if self.file:
            with self.lock:
                self.file.write(json.dumps(entry) + "\n")
                self.file.flush()


def serve_connection(connection, args, host, secret_key, log):
    """Every request on one connection: one, or with --keep-alive as many as
    the client sends before it closes."""
    while True:
        check = bool(args.verify_while) and os.path.exists(args.verify_while)
        request = connection.read_request(keep_body=check)
        if request is None:
            return  # closed between requests: the usual end of a kept connection
        number = log.next_request()
        entry = {"request": number, "method": request.request_line.split(" ")[0], "bytes": request.body_length}
        if check:
            entry.update(checked(request, host, secret_key))
        del request
        answer(connection.sock, b"200 OK", {"Response": {"BodyBytes": entry["bytes"], "RequestId": "sink-%d" % number}},
               args.keep_alive)
        log.write(entry)
        if not args.keep_alive:
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--verify-while", help="check requests in full while this file exists")
    parser.add_argument("--log", help="file for one JSON line per request")
    parser.add_argument("--idle", type=float, default=600.0, help="end after this many idle seconds")
    parser.add_argument("--keep-alive", action="store_true", help="keep connections open between requests")
    args = parser.parse_args()

    secret_key = os.environ.get("OMBREL_SECRET_KEY", "")
    if args.verify_while and not secret_key:
        parser.error("--verify-while needs OMBREL_SECRET_KEY in the environment")

    # Bodies of any size: one that is not checked is read and dropped.
    listener = Listener(args.cert, args.key, port=args.port, backlog=16, max_body=None)
    host = "localhost:%d" % listener.port  # what the clients are pointed at
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT %d" % listener.port, flush=True)

    log = Log(args.log)
    listener.serve(lambda connection: serve_connection(connection, args, host, secret_key, log),
                   on_error=lambda _peer, error: log.write({"error": str(error)}), idle=args.idle)


if __name__ == "__main__":
    main()
