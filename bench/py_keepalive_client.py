#!/usr/bin/env python3
"""The Python yardstick for many recordings: T threads, each with one kept
http.client.HTTPSConnection, each sending FILE N times as the same signed
sentence-recognition request that py_client.py sends (the wire rules come
from tests/support/wire_oracle.py). Each request reads and encodes the file
afresh, as the C++ client does for each submission.

  py_keepalive_client.py --threads 8 --count 25 clip.wav

Settings come from the environment: OMBREL_SECRET_ID, OMBREL_SECRET_KEY,
OMBREL_DICTRA_HOST (host:port), OMBREL_CA_BUNDLE (PEM).
Exit status 0 when every request got a 2xx answer, 2 otherwise.
"""
import argparse
import http.client
import itertools
import os
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from py_client import TIMEOUT, post_form, read_chunks, settings, signed_body  # noqa: E402
from wire_oracle import quote_base64  # noqa: E402  (py_client put its folder on the path)


def send_all(path, count, found, failures):
    secret_id, secret_key, host, ca_bundle = found
    name, _, port = host.rpartition(":")
    context = ssl.create_default_context(cafile=ca_bundle)
    conn = http.client.HTTPSConnection(name, int(port), timeout=TIMEOUT, context=context)
    try:
        for _ in range(count):
            size, chunks = read_chunks(path)
            before, after, length = signed_body(secret_id, secret_key, host, size, chunks)
            pieces = itertools.chain((quote_base64(chunk) for chunk in chunks), (after,))
            status = post_form(conn, host, length, before, pieces)
            if not 200 <= status < 300:
                failures.append("HTTP status %d" % status)
                return
    except (OSError, http.client.HTTPException, ssl.SSLError) as error:
        failures.append("request failed: %s" % error)
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--count", type=int, default=1, help="requests per thread")
    parser.add_argument("file")
    args = parser.parse_args()
    found = settings()
    if found is None:
        print("OMBREL_SECRET_ID, OMBREL_SECRET_KEY and OMBREL_DICTRA_HOST are needed")
        return 2
    if args.threads < 1 or args.count < 1:
        parser.error("--threads and --count must be at least 1")

    failures = []
    threads = [threading.Thread(target=send_all, args=(args.file, args.count, found, failures))
               for _ in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for failure in failures:
        print(failure)
    return 2 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
