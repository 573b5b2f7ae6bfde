#!/usr/bin/env python3
"""Long recordings made of the speech set's sentences (tests/audio/make_speech_set.py):
five-minute blocks of its clean sentences in a shuffled order, joined by its
pauses, with two of its long silences each, and every other block under its
pink or brown noise at the set's levels; 44.1 kHz stereo, the true time and
text of every sentence beside them.

    long_speech.py --set DIR --minutes 60 --out hour.flac [--truth hour.json]

The blocks are kept in the set's folder (block-SEED-N.wav), so a second
recording of the same seed reuses them; a recording longer than `cycle`
blocks plays them again in turn.
"""

import argparse
import fcntl
import hashlib
import json
import os
import random
import subprocess
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "audio"))
import make_speech_set  # noqa: E402  (the set's script: its pauses, silences, noises and format)

RATE = make_speech_set.RATE
CHANNELS = make_speech_set.CHANNELS
FRAME_BYTES = 2 * CHANNELS
BLOCK_SECONDS = 300
LONG_SILENCES = sorted({s for rec in make_speech_set.RECORDINGS for s, _ in rec[5]})
# (noise, gain in dB) of the set's recordings, in the order blocks take them.
NOISES = [(rec[1], rec[2]) for rec in make_speech_set.RECORDINGS]
NOISES = [NOISES[0], NOISES[2], NOISES[1], NOISES[3]]  # clean, pink, clean, brown


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)


def speech_set(set_dir):
    """Builds the set (once per folder) and returns its index."""
    run([sys.executable, make_speech_set.__file__, "--out", set_dir])
    with open(os.path.join(set_dir, "speech_set.json")) as f:
        return json.load(f)


def clean_sentences(set_dir, index):
    """Each clean recording's sentences as (text, frames), cut at their true samples."""
    cuts = []
    for rec in index["recordings"]:
        if rec["noise"] != "none":
            continue
        with wave.open(os.path.join(set_dir, rec["file"]), "rb") as w:
            for s in rec["sentences"]:
                w.setpos(s["start_sample"])
                cuts.append((s["text"], w.readframes(s["end_sample"] - s["start_sample"])))
    return cuts


def frames_of(seconds):
    return int(round(seconds * RATE))


def build_block(path, cuts, seed, noise):
    """One block: returns its sentences and pauses (seconds from the block's start)."""
    rng = random.Random(seed)
    order = list(range(len(cuts)))
    rng.shuffle(order)
    pauses = make_speech_set.PAUSES[:]
    rng.shuffle(pauses)
    total = frames_of(BLOCK_SECONDS)
    lead, tail = frames_of(make_speech_set.LEAD_SECONDS), frames_of(make_speech_set.TAIL_SECONDS)
    silences = rng.sample(LONG_SILENCES, 2)
    long_at = sorted(rng.sample(range(4, 40), 2))
    parts, sentences, gaps, at = [bytes(lead * FRAME_BYTES)], [], [], lead
    k = 0
    while True:
        text, frames = cuts[order[k % len(order)]]
        n = len(frames) // FRAME_BYTES
        if at + n + tail > total:
            break
        sentences.append({"start": at / RATE, "end": (at + n) / RATE, "text": text})
        parts.append(frames)
        at += n
        seconds = silences[long_at.index(k)] if k in long_at else pauses[k % len(pauses)]
        gap = frames_of(seconds)
        gaps.append({"start": at / RATE, "end": (at + gap) / RATE, "long": k in long_at})
        parts.append(bytes(gap * FRAME_BYTES))
        at += gap
        k += 1
    # The last gap runs into the tail: the block ends in silence, exactly on time.
    at -= gap
    parts.pop()
    gaps.pop()
    parts.append(bytes((total - at) * FRAME_BYTES))
    clean = path + ".clean.wav"
    with wave.open(clean, "wb") as w:
        w.setnchannels(CHANNELS)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(parts))
    name, gain = noise
    if name is None:
        os.replace(clean, path)
    else:
        bed = path + ".noise.wav"
        run(["sox", "-R", "-r", str(RATE), "-c", str(CHANNELS), "-n", "-b", "16", bed, "synth", "%ds" % total, name,
             "vol", "%ddB" % gain])
        run(["sox", "-R", "-m", "-v", "1", clean, "-v", "1", bed, path + ".tmp.wav"])
        os.replace(path + ".tmp.wav", path)
        os.unlink(clean)
        os.unlink(bed)
    return {"sentences": sentences, "pauses": gaps, "noise": name or "none"}


def blocks(set_dir, count, seed=1, cycle=12):
    """The first `count` blocks of a seed: [(wav path, truth)], each made once and kept in set_dir (made
    again when the set or this script changes)."""
    index = speech_set(set_dir)
    with open(os.path.abspath(__file__), "rb") as f:
        made_by = index["script_sha256"] + hashlib.sha256(f.read()).hexdigest()
    made = []
    # Several test processes may ask at once: one makes a block, the others wait for it.
    with open(os.path.join(set_dir, ".blocks.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for b in range(min(count, cycle)):
            path = os.path.join(set_dir, "block-%d-%d.wav" % (seed, b))
            truth = None
            try:
                with open(path + ".json") as f:
                    truth = json.load(f)
            except (OSError, ValueError):
                pass
            if not truth or truth.get("made_by") != made_by or not os.path.exists(path):
                truth = build_block(path, clean_sentences(set_dir, index), seed * 1000 + b, NOISES[b % len(NOISES)])
                truth["made_by"] = made_by
                with open(path + ".json.tmp", "w") as f:
                    json.dump(truth, f)
                os.replace(path + ".json.tmp", path + ".json")
            made.append((path, truth))
    return [made[b % len(made)] for b in range(count)]


def long_recording(set_dir, minutes, out, seed=1):
    """A recording of `minutes` (a multiple of five) in out's format (by sox); returns its truth: the
    sentences and pauses of the whole recording, in seconds, and each block's noise."""
    parts = blocks(set_dir, max(1, minutes // 5), seed)
    truth = {"seconds": BLOCK_SECONDS * len(parts), "sentences": [], "pauses": [], "blocks": []}
    for i, (path, part) in enumerate(parts):
        offset = i * BLOCK_SECONDS
        truth["blocks"].append({"start": offset, "noise": part["noise"], "file": path})
        for s in part["sentences"]:
            truth["sentences"].append(dict(s, start=s["start"] + offset, end=s["end"] + offset))
        for p in part["pauses"]:
            truth["pauses"].append(dict(p, start=p["start"] + offset, end=p["end"] + offset))
    run(["sox", "-R"] + [path for path, _ in parts] + [out])
    return truth


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--set", required=True, help="the speech set's folder (made if absent)")
    parser.add_argument("--minutes", type=int, default=60, help="length, a multiple of 5 (default 60)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True, help="the recording (.flac, .wav, ...: sox's formats)")
    parser.add_argument("--truth", help="write the sentences' times and texts here (JSON)")
    args = parser.parse_args()
    os.makedirs(args.set, exist_ok=True)
    truth = long_recording(args.set, args.minutes, args.out, args.seed)
    if args.truth:
        with open(args.truth, "w") as f:
            json.dump(truth, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
