#!/usr/bin/env python3
"""An independent client in the Python standard library, the yardstick of
bench/compare: it sends ./test.wav as the same signed sentence-recognition
request the demo sends, and prints the answer.

Settings come from the environment, as for the demo: OMBREL_SECRET_ID,
OMBREL_SECRET_KEY, OMBREL_DICTRA_HOST (host:port), OMBREL_CA_BUNDLE (PEM).

It is written to be quick, not to share code with the client: the file is
read and base64-encoded in chunks while the HMAC runs over the sign string,
and the body is sent in chunks, percent-encoded on the way, with its length
known beforehand. Only the base64 text is held whole (about 1.33x the file).
Exit status 0 when an answer arrived, 2 on any failure.
"""
import binascii
import hashlib
import hmac
import os
import random
import socket
import ssl
import sys
import time

CHUNK = 3 << 20  # a multiple of 3, so chunks encode without inner padding
TIMEOUT = 100.0


def main():
    secret_id = os.environ.get("OMBREL_SECRET_ID", "")
    secret_key = os.environ.get("OMBREL_SECRET_KEY", "")
    host = os.environ.get("OMBREL_DICTRA_HOST", "")
    ca_bundle = os.environ.get("OMBREL_CA_BUNDLE") or None
    if not secret_id or not secret_key or not host:
        print("OMBREL_SECRET_ID, OMBREL_SECRET_KEY and OMBREL_DICTRA_HOST are needed")
        return 2

    with open("test.wav", "rb") as f:
        size = os.fstat(f.fileno()).st_size
        chunks = []
        while True:
            raw = f.read(CHUNK)
            if not raw:
                break
            chunks.append(binascii.b2a_base64(raw, newline=False))
            del raw

    stamp = str(int(time.time()))
    rng = random.SystemRandom()
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    params = {
        "Action": "SentenceRecognition",
        "DataLen": str(size),
        "EngSerViceType": "8k",
        "Nonce": stamp[:4],
        "ProjectId": "0",
        "SecretId": secret_id,
        "SourceType": "1",
        "SubServiceType": "2",
        "Timestamp": stamp,
        "UsrAudioKey": "".join(rng.choice(alphabet) for _ in range(16)),
        "Version": "2018-05-22",
        "VoiceFormat": "wav",
    }
    keys = sorted(list(params) + ["Data"], key=lambda k: k.encode())
    at = keys.index("Data")

    def pairs(names, encode):
        return "&".join(n + "=" + (encode(params[n])) for n in names)

    def pct(text):
        out = []
        for ch in text:
            if ch.isascii() and (ch.isalnum() or ch in "-._~"):
                out.append(ch)
            else:
                out.extend("%%%02X" % b for b in ch.encode())
        return "".join(out)

    def raw_value(text):
        return text

    before = "&".join(filter(None, [pairs(keys[:at], raw_value), "Data="]))
    after = pairs(keys[at + 1:], raw_value)
    mac = hmac.new(secret_key.encode(), digestmod=hashlib.sha1)
    mac.update(("POST" + host + "/?" + before).encode())
    escaped = 0
    for chunk in chunks:
        mac.update(chunk)
        escaped += chunk.count(b"+") + chunk.count(b"/") + chunk.count(b"=")
    mac.update(("&" + after).encode())
    signature = binascii.b2a_base64(mac.digest(), newline=False).decode()

    body_before = "&".join(filter(None, [pairs(keys[:at], pct), "Data="])).encode()
    body_after = ("&" + pairs(keys[at + 1:], pct) + "&Signature=" + pct(signature)).encode()
    length = len(body_before) + sum(len(c) for c in chunks) + 2 * escaped + len(body_after)

    name, _, port = host.rpartition(":")
    context = ssl.create_default_context(cafile=ca_bundle)
    with socket.create_connection((name, int(port)), timeout=TIMEOUT) as raw_sock:
        with context.wrap_socket(raw_sock, server_hostname=name) as conn:
            conn.sendall(("POST / HTTP/1.1\r\nHost:%s\r\n"
                          "Content-Type:application/x-www-form-urlencoded\r\n"
                          "Content-Length: %d\r\n\r\n" % (host, length)).encode() + body_before)
            while chunks:
                chunk = chunks.pop(0)
                conn.sendall(chunk.replace(b"+", b"%2B").replace(b"/", b"%2F").replace(b"=", b"%3D"))
                del chunk
            conn.sendall(body_after)
            answer = read_answer(conn)
    sys.stdout.write(answer.decode("latin-1") + "\n")
    return 0


def read_answer(conn):
    """The body of an HTTP/1.1 answer with a Content-Length (1xx skipped)."""
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                raise ConnectionError("answer cut short")
            data += more
        head, _, data = data.partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1]
        if not status.startswith(b"1"):
            break
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while length is None or len(data) < length:
        more = conn.recv(65536)
        if not more:
            break
        data += more
    return data if length is None else data[:length]


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, ssl.SSLError) as error:
        print("request failed: %s" % error)
        sys.exit(2)
