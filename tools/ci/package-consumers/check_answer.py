#!/usr/bin/env python3
"""check_answer.py RECORDS COUNT OUTPUT PREFIX SIZE

Checks one consumer's run against the verifying test server's records in
RECORDS: there are COUNT request records in all, the newest was accepted
("verdict": "ok") and carried DataLen SIZE, and the consumer printed exactly
PREFIX, the answer the server recorded sending, and one line break (OUTPUT
is the file holding what it printed). Exits 1 with the reason otherwise.
"""
import base64
import glob
import json
import os
import sys


def main(records, count, out, prefix, size):
    files = sorted(glob.glob(os.path.join(records, "request-*.json")))
    if len(files) != int(count):
        sys.exit("the server holds %d request records, expected %s" % (len(files), count))
    with open(files[-1]) as f:
        record = json.load(f)
    if record.get("verdict") != "ok":
        sys.exit("the server refused the request: %s" % record.get("why"))
    answer = base64.b64decode(record["response_b64"])
    if json.loads(answer).get("DataLen") != size:
        sys.exit("DataLen is not the recording's size %s" % size)
    with open(out, "rb") as f:
        printed = f.read()
    expected = prefix.encode() + answer + b"\n"
    if printed != expected:
        sys.exit("printed %r, expected %r" % (printed, expected))


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main(*sys.argv[1:])
