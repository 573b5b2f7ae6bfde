#!/usr/bin/env python3
"""The strongest simple Python peer for one large recording: py_client.py's
request (./test.wav, settings from the environment, wire rules from
tests/support/wire_oracle.py), built in one pass of C-speed calls over the
whole file held in memory: one read, one b2a_base64, one HMAC over the sign
string's pieces, three bytes.replace for the escapes, and the escaped text
sent as it is, between the head and the tail. py_client.py, which streams
its chunks, is kept beside it.
Exit status 0 when an answer arrived, 2 on any failure.
"""
import binascii
import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from py_client import TIMEOUT, read_answer, settings, signed_parts  # noqa: E402
from wire_oracle import quote_base64  # noqa: E402


def main():
    found = settings()
    if found is None:
        print("OMBREL_SECRET_ID, OMBREL_SECRET_KEY and OMBREL_DICTRA_HOST are needed")
        return 2
    secret_id, secret_key, host, ca_bundle = found
    with open("test.wav", "rb") as f:
        raw = f.read()
    text = binascii.b2a_base64(raw, newline=False)
    size = len(raw)
    del raw
    head, tail = signed_parts(secret_id, secret_key, host, size, [text])
    data = quote_base64(text)
    del text
    length = len(head) + len(data) + len(tail)

    name, _, port = host.rpartition(":")
    context = ssl.create_default_context(cafile=ca_bundle)
    with socket.create_connection((name, int(port)), timeout=TIMEOUT) as raw_sock:
        with context.wrap_socket(raw_sock, server_hostname=name) as conn:
            conn.sendall(("POST / HTTP/1.1\r\nHost:%s\r\nContent-Type:application/x-www-form-urlencoded\r\n"
                          "Content-Length: %d\r\n\r\n" % (host, length)).encode() + head)
            conn.sendall(data)
            conn.sendall(tail)
            answer = read_answer(conn)
    sys.stdout.write(answer.decode("latin-1") + "\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, ssl.SSLError) as error:
        print("request failed: %s" % error)
        sys.exit(2)
