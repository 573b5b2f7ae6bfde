#!/usr/bin/env python3
"""Reads back what the audio component writes, with parsers it did not write,
and prints what they found as JSON on standard output.

    read_subtitles.py srt FILE    cues by python3-srt: [{"index", "start_ms", "end_ms", "lines"}]
    read_subtitles.py vtt FILE    cues by python3-webvtt: [{"start_ms", "end_ms", "lines", "shown"}]
                                  ("shown": the text with its character references resolved)
    read_subtitles.py csv FILE    the records by the standard csv module: [[field, ...], ...]

Unlike the other Python helpers of the tests this one needs two Debian
packages, python3-srt and python3-webvtt (tools/ci/install-deps.sh).
"""
import csv
import html
import json
import sys
from datetime import timedelta


def ms(delta):
    return delta // timedelta(milliseconds=1)


def read_srt(path):
    import srt

    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    return [
        {"index": cue.index, "start_ms": ms(cue.start), "end_ms": ms(cue.end), "lines": cue.content.split("\n")}
        for cue in srt.parse(text)
    ]


def read_vtt(path):
    import webvtt

    return [
        {
            "start_ms": round(cue.start_in_seconds * 1000),
            "end_ms": round(cue.end_in_seconds * 1000),
            "lines": list(cue.lines),
            "shown": html.unescape(cue.text),
        }
        for cue in webvtt.read(path)
    ]


def read_csv(path):
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.reader(f, strict=True))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("srt", "vtt", "csv"):
        sys.exit("usage: read_subtitles.py srt|vtt|csv FILE")
    kind, path = sys.argv[1:]
    read = {"srt": read_srt, "vtt": read_vtt, "csv": read_csv}[kind]
    json.dump(read(path), sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
