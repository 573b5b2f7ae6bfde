#!/usr/bin/env python3
"""An independent client in the Python standard library, the yardstick of
bench/compare: it sends ./test.wav as the same signed sentence-recognition
request the demo sends, and prints the answer.

Settings come from the environment, as for the demo: OMBREL_SECRET_ID,
OMBREL_SECRET_KEY, OMBREL_DICTRA_HOST (host:port), OMBREL_CA_BUNDLE (PEM).

It is written to be quick, not to share code with the client (the wire
rules come from tests/support/wire_oracle.py): the file is read and
base64-encoded in chunks, the HMAC runs over the sign string piece by piece,
and the body is sent in chunks, percent-encoded on the way, with its length
known beforehand. Only the base64 text is held whole (about 1.33x the file).
Exit status 0 when an answer arrived, 2 on any failure.
"""
import binascii
import os
import random
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from wire_oracle import form_pairs, ordered, quote, quote_base64, sign_string_pieces, signature  # noqa: E402

CHUNK = 3 << 20  # a multiple of 3, so chunks encode without inner padding
TIMEOUT = 100.0


def settings():
    """(secret_id, secret_key, host, ca_bundle) from the environment, or None."""
    secret_id = os.environ.get("OMBREL_SECRET_ID", "")
    secret_key = os.environ.get("OMBREL_SECRET_KEY", "")
    host = os.environ.get("OMBREL_DICTRA_HOST", "")
    if not secret_id or not secret_key or not host:
        return None
    return secret_id, secret_key, host, os.environ.get("OMBREL_CA_BUNDLE") or None


def read_chunks(path):
    """The file's size and its base64 text in chunks."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        chunks = []
        while True:
            raw = f.read(CHUNK)
            if not raw:
                break
            chunks.append(binascii.b2a_base64(raw, newline=False))
            del raw
    return size, chunks


def signed_parts(secret_id, secret_key, host, size, chunks, engine="8k"):
    """(body_before, body_after): the body is body_before, then each chunk
    of the recording's base64 text percent-encoded, then body_after."""
    stamp = str(int(time.time()))
    rng = random.SystemRandom()
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    params = {
        "Action": "SentenceRecognition",
        "DataLen": str(size),
        "EngSerViceType": engine,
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
    # The Data value stays in its chunks: signed piece by piece and sent
    # escaped chunk by chunk, so the base64 text is never copied whole.
    params["Data"] = chunks
    pairs = ordered(params)
    at = [k for k, _ in pairs].index(b"Data")
    signed = signature(secret_key, sign_string_pieces(host, pairs))

    before, after = pairs[:at], pairs[at + 1:]
    body_before = form_pairs(before) + (b"&" if before else b"") + b"Data="
    body_after = (b"&" + form_pairs(after) if after else b"") + b"&Signature=" + quote(signed)
    return body_before, body_after


def signed_body(secret_id, secret_key, host, size, chunks):
    """(body_before, body_after, length): signed_parts and the body's length
    in bytes, counted without escaping the chunks."""
    body_before, body_after = signed_parts(secret_id, secret_key, host, size, chunks)
    escaped = sum(c.count(b"+") + c.count(b"/") + c.count(b"=") for c in chunks)
    length = len(body_before) + sum(len(c) for c in chunks) + 2 * escaped + len(body_after)
    return body_before, body_after, length


def main():
    found = settings()
    if found is None:
        print("OMBREL_SECRET_ID, OMBREL_SECRET_KEY and OMBREL_DICTRA_HOST are needed")
        return 2
    secret_id, secret_key, host, ca_bundle = found
    size, chunks = read_chunks("test.wav")
    body_before, body_after, length = signed_body(secret_id, secret_key, host, size, chunks)

    name, _, port = host.rpartition(":")
    context = ssl.create_default_context(cafile=ca_bundle)
    with socket.create_connection((name, int(port)), timeout=TIMEOUT) as raw_sock:
        with context.wrap_socket(raw_sock, server_hostname=name) as conn:
            conn.sendall(("POST / HTTP/1.1\r\nHost:%s\r\n"
                          "Content-Type:application/x-www-form-urlencoded\r\n"
                          "Content-Length: %d\r\n\r\n" % (host, length)).encode() + body_before)
            while chunks:
                chunk = chunks.pop(0)
                conn.sendall(quote_base64(chunk))
                del chunk
            conn.sendall(body_after)
            answer = read_answer(conn)
    sys.stdout.write(answer.decode("latin-1") + "\n")
    return 0


def post_form(conn, host, length, first, rest=()):
    """One form POST on a kept http.client connection: the headers with the
    body's first piece, then the rest (length bytes in all). Returns the
    answer's HTTP status, its body read and dropped."""
    conn.putrequest("POST", "/", skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host)
    conn.putheader("Content-Type", "application/x-www-form-urlencoded")
    conn.putheader("Content-Length", str(length))
    conn.endheaders(first)
    for piece in rest:
        conn.send(piece)
    answer = conn.getresponse()
    answer.read()
    return answer.status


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
