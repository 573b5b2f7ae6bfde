#!/usr/bin/env python3
"""Loopback HTTPS sink for timing whole submissions.

Listens on 127.0.0.1 only, serves each connection on a thread of its own,
answers "Expect: 100-continue" at once, reads the whole body and answers at
once with a small JSON text. With --keep-alive a connection stays open for
the next request until the client closes it; otherwise each answer closes
it. It exists to be fast and neutral, so that the clients' own costs
dominate what bench/compare measures.

While the file named by --verify-while exists, each request is checked
before it is answered:
keys in byte order with Signature last, the HMAC-SHA1 signature under the
key in the environment variable OMBREL_SECRET_KEY (never printed), DataLen
against the decoded Data, and the SHA-1 of the decoded Data; one JSON line
per request goes to --log.

Prints "PORT <n>" on its first line of output once it listens; ends on
SIGTERM or when --idle seconds pass without a connection.
"""
import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from wire_oracle import BodyError, parse_body, verify_signature  # noqa: E402

READ_CHUNK = 1 << 20
SOCKET_TIMEOUT = 30.0


def read_head(conn):
    """Bytes up to the blank line, and whatever body bytes followed them."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the header")
        data += chunk
        if len(data) > 1 << 16:
            raise ValueError("header too long")
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    method, target, _version = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, headers


def read_body(conn, length, first, keep):
    """Reads length bytes in all; keeps them only when asked to."""
    kept = bytearray(first) if keep else None
    got = len(first)
    buf = bytearray(READ_CHUNK)
    view = memoryview(buf)
    while got < length:
        n = conn.recv_into(view, min(READ_CHUNK, length - got))
        if n == 0:
            raise ConnectionError("connection closed inside the body")
        if keep:
            kept += view[:n]
        got += n
    return got, kept


def verify(body, host, secret_key):
    """Checks one request body; returns a dict for the log."""
    try:
        pairs = parse_body(body, strict=False)
    except BodyError:
        return {"ok": False, "error": "pair without '='"}
    keys = [k for k, _ in pairs]
    if not keys or keys[-1] != b"Signature":
        return {"ok": False, "error": "Signature is not the last pair"}
    if keys[:-1] != sorted(keys[:-1]) or len(set(keys)) != len(keys):
        return {"ok": False, "error": "keys are not in byte order or repeat"}
    result = {"ok": verify_signature(host.encode("latin-1"), pairs, secret_key),
              "keys": [k.decode() for k in keys]}
    if not result["ok"]:
        result["error"] = "signature mismatch"
    params = dict(pairs)
    if b"Data" in params:
        data = base64.b64decode(params[b"Data"], validate=True)
        result["data_sha1"] = hashlib.sha1(data).hexdigest()
        if params.get(b"DataLen") != str(len(data)).encode():
            result["ok"] = False
            result["error"] = "DataLen does not match Data"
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


def serve_one(conn, head, rest, args, secret_key, log):
    method, _target, headers = parse_head(head)
    length = int(headers.get("content-length", "0"))
    if headers.get("expect", "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    check = bool(args.verify_while) and os.path.exists(args.verify_while)
    got, body = read_body(conn, length, rest, keep=check)
    number = log.next_request()
    entry = {"request": number, "method": method, "bytes": got}
    if check:
        entry.update(verify(bytes(body), headers.get("host", ""), secret_key))
        del body
    answer(conn, b"200 OK", {"Response": {"BodyBytes": got, "RequestId": "sink-%d" % number}}, args.keep_alive)
    log.write(entry)


def serve_connection(raw, context, args, secret_key, log):
    """Every request on one connection: one, or with --keep-alive as many as
    the client sends before it closes."""
    raw.settimeout(SOCKET_TIMEOUT)
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            while True:
                try:
                    head, rest = read_head(conn)
                except ConnectionError:
                    return  # closed between requests: the usual end of a kept connection
                serve_one(conn, head, rest, args, secret_key, log)
                if not args.keep_alive:
                    return
    except (OSError, ValueError, ssl.SSLError) as error:
        log.write({"error": str(error)})
    finally:
        raw.close()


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

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    listener.settimeout(args.idle)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT %d" % listener.getsockname()[1], flush=True)

    log = Log(args.log)
    while True:
        try:
            raw, _addr = listener.accept()
        except socket.timeout:
            return
        threading.Thread(target=serve_connection, args=(raw, context, args, secret_key, log), daemon=True).start()


if __name__ == "__main__":
    main()
