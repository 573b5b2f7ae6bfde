#!/usr/bin/env python3
"""The Python bindings doing what many_clips does: T threads, each with a
Client of its own (one kept connection each), each sending FILE N times;
or, with --pool C, one Pool of C connections sending FILE T x N times.

  py_bindings_client.py --threads 8 --count 25 clip.wav
  py_bindings_client.py --pool 8 --threads 8 --count 25 clip.wav
  py_bindings_client.py big.wav                     # one submission

Settings come from the environment (Client.from_env): OMBREL_SECRET_ID,
OMBREL_SECRET_KEY, OMBREL_DICTRA_HOST, OMBREL_CA_BUNDLE. The package comes
from PYTHONPATH (a build tree's python/ folder) or wherever it is installed.
Exit status 0 when every request got a 2xx answer, 2 otherwise.
"""
import argparse
import sys
import threading

import ombrel_dictra


def send_all(client, path, count, failures):
    for _ in range(count):
        outcome = client.submit(path)
        if not (outcome.ok and 200 <= outcome.http_status < 300):
            failures.append(outcome.error() or "HTTP %d" % outcome.http_status)
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--count", type=int, default=1, help="requests per thread")
    parser.add_argument("--pool", type=int, default=0, help="one Pool of this many connections instead of threads")
    parser.add_argument("file")
    args = parser.parse_args()
    if args.threads < 1 or args.count < 1:
        parser.error("--threads and --count must be at least 1")
    prototype = ombrel_dictra.Client.from_env()
    failures = []
    if args.pool:
        with ombrel_dictra.Pool(prototype, args.pool) as pool:
            for outcome in pool.map([args.file] * (args.threads * args.count)):
                if not (outcome.ok and 200 <= outcome.http_status < 300):
                    failures.append(outcome.error() or "HTTP %d" % outcome.http_status)
    else:
        clients = [prototype] + [ombrel_dictra.Client.from_env() for _ in range(args.threads - 1)]
        threads = [threading.Thread(target=send_all, args=(c, args.file, args.count, failures)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for failure in failures[:1]:
        print(failure)
    return 2 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
