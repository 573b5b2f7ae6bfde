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
import sys
import threading

import ombrel_dictra

USAGE = "usage: py_bindings_client.py [--threads T] [--count N] [--pool C] FILE"


def send_all(client, path, count, failures):
    for _ in range(count):
        outcome = client.submit(path)
        if not (outcome.ok and 200 <= outcome.http_status < 300):
            failures.append(outcome.error() or "HTTP %d" % outcome.http_status)
            return


def options(argv):
    """--threads, --count and --pool as many_clips takes them, by hand: argparse
    alone costs a few milliseconds of start."""
    found = {"--threads": 1, "--count": 1, "--pool": 0}
    rest = list(argv)
    while len(rest) > 1 and rest[0] in found:
        name, value = rest.pop(0), rest.pop(0)
        if not value.isdigit():
            sys.exit(USAGE)
        found[name] = int(value)
    if len(rest) != 1 or found["--threads"] < 1 or found["--count"] < 1:
        sys.exit(USAGE)
    return found["--threads"], found["--count"], found["--pool"], rest[0]


def main():
    threads, count, pool_size, path = options(sys.argv[1:])
    prototype = ombrel_dictra.Client.from_env()
    failures = []
    if pool_size:
        with ombrel_dictra.Pool(prototype, pool_size) as pool:
            for outcome in pool.map([path] * (threads * count)):
                if not (outcome.ok and 200 <= outcome.http_status < 300):
                    failures.append(outcome.error() or "HTTP %d" % outcome.http_status)
    else:
        clients = [prototype] + [ombrel_dictra.Client.from_env() for _ in range(threads - 1)]
        workers = [threading.Thread(target=send_all, args=(c, path, count, failures)) for c in clients]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    for failure in failures[:1]:
        print(failure)
    return 2 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
