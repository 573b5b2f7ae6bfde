#!/usr/bin/env python3
"""The Python yardstick for `dictra transcribe`: the same folder of
recordings sent by J threads, each with one kept http.client.HTTPSConnection,
as the same signed sentence-recognition requests (the wire rules come from
tests/support/wire_oracle.py). Each file is read, its engine taken from the
WAV header's sample rate, base64-encoded and signed afresh, as dictra does.

  cli_py_pool.py --jobs 4 FOLDER

Settings come from the environment: OMBREL_SECRET_ID, OMBREL_SECRET_KEY,
OMBREL_DICTRA_HOST (host:port), OMBREL_CA_BUNDLE (PEM). Prints nothing on
success; exit status 0 when every file got a 2xx answer, 1 otherwise.
"""
import argparse
import base64
import http.client
import os
import queue
import ssl
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from wire_oracle import quote_base64  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from py_client import post_form, settings, signed_parts  # noqa: E402

TIMEOUT = 100.0


def engine_of(audio):
    """8k at 8000 Hz and below (the rate of a canonical WAV header), else 16k."""
    rate = struct.unpack_from("<I", audio, 24)[0] if audio[:4] == b"RIFF" and audio[8:12] == b"WAVE" else 16000
    return "8k" if rate <= 8000 else "16k"


def request_body(secret_id, secret_key, host, audio):
    data = base64.b64encode(audio)
    # Only the base64 text needs the fast escape; the other values go through quote().
    head, tail = signed_parts(secret_id, secret_key, host, len(audio), [data], engine_of(audio))
    return b"".join([head, quote_base64(data), tail])


def worker(files, found, failures):
    secret_id, secret_key, host, ca_bundle = found
    name, _, port = host.rpartition(":")
    conn = http.client.HTTPSConnection(name, int(port), timeout=TIMEOUT,
                                       context=ssl.create_default_context(cafile=ca_bundle))
    try:
        while True:
            try:
                path = files.get_nowait()
            except queue.Empty:
                return
            with open(path, "rb") as f:
                body = request_body(secret_id, secret_key, host, f.read())
            status = post_form(conn, host, len(body), body)
            if not 200 <= status < 300:
                failures.append("%s: HTTP %d" % (path, status))
    except (OSError, http.client.HTTPException, ssl.SSLError) as error:
        failures.append("request failed: %s" % error)
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("folder")
    args = parser.parse_args()
    found = settings()
    if found is None:
        sys.exit("OMBREL_SECRET_ID, OMBREL_SECRET_KEY and OMBREL_DICTRA_HOST are needed")
    files = queue.Queue()
    for root, _, names in sorted(os.walk(args.folder)):
        for name in sorted(names):
            if name.lower().endswith(".wav"):
                files.put(os.path.join(root, name))
    failures = []
    threads = [threading.Thread(target=worker, args=(files, found, failures)) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for failure in failures[:5]:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
