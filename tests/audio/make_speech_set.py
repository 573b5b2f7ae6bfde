#!/usr/bin/env python3
"""Builds the spoken test set of the pause splitter.

Sentences spoken by flite and espeak-ng voices are joined with pauses of
known length (0.3 to 2 s) and a few long silences, at 44.1 kHz stereo, some
with pink or brown noise under them. Each sentence is trimmed of its own
leading and trailing silence with sox before it is placed, so the times in
speech_set.json are where its sound starts and ends, to the sample.

    make_speech_set.py --out DIR

Several test processes may ask at once: the first builds the set under a
lock, the others wait and then find it made. A set made by this same script
is kept (its hash is in the JSON), so it is built once per build tree.
"""

import argparse
import concurrent.futures
import fcntl
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile

RATE = 44100
CHANNELS = 2

SENTENCES = [
    "The morning train to the coast leaves from the second platform",
    "Please remember to water the plants on the balcony",
    "Our quarterly figures look much better than we expected",
    "She painted the old fence a bright shade of yellow",
    "The library closes early on public holidays",
    "A small boat drifted slowly across the quiet lake",
    "We will meet again next Thursday to review the plan",
    "The children built a castle out of wet sand",
    "Turn left at the bakery and walk two more blocks",
    "Heavy rain is expected over the mountains tonight",
    "He forgot his umbrella at the restaurant again",
    "The new software update fixes several annoying problems",
    "Fresh bread smells wonderful in the early morning",
    "The museum opened a new exhibition about ancient maps",
    "Could you send me the report before lunch",
    "The orchestra played for nearly three hours without a break",
    "My neighbour keeps bees in a wooden hive behind the garage",
    "The bridge was closed for repairs during the whole summer",
    "Every winter the birds fly south to warmer places",
    "The committee approved the budget after a long discussion",
    "Mountain roads can be dangerous when covered in ice",
    "Dinner will be served in the main hall at seven",
    "The detective studied the footprints near the window",
    "Solar panels now cover most of the factory roof",
    "The cat slept all afternoon in a patch of sunlight",
    "Our flight was delayed because of strong winds",
    "The students presented their research to the whole department",
    "Green tea is popular in many parts of the world",
    "The old clock in the tower stopped at midnight",
    "Please close the door quietly when you leave the room",
    "The farmer harvested the apples before the first frost",
    "A gentle breeze carried the scent of flowers across the field",
]

VOICES = [
    ("flite", "slt"), ("espeak-ng", "en-us"), ("flite", "awb"), ("espeak-ng", "en-gb+f3"),
    ("flite", "rms"), ("espeak-ng", "en-us+m3"), ("flite", "kal16"), ("espeak-ng", "en-gb-scotland+f2"),
]

# Pauses between sentences, in seconds: each recording takes them in its own
# shuffled order. Two thirds are 0.7 s or longer.
PAUSES = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2, 1.4, 1.6, 2.0, 0.75, 1.1, 1.8]

# name, noise and its gain (dB: both come out near -40 dBFS RMS), first
# sentence, sentence count, long silences (seconds, after which sentence), seed
RECORDINGS = [
    ("clean_a", None, 0, 0, 16, [(6.0, 5), (9.0, 11)], 1),
    ("clean_b", None, 0, 16, 16, [(35.0, 7)], 2),
    ("pink", "pinknoise", -27, 8, 16, [(7.0, 4), (5.0, 12)], 3),
    ("brown", "brownnoise", -35, 20, 16, [(8.0, 9)], 4),
]
LEAD_SECONDS = 0.8
TAIL_SECONDS = 1.0
# Sentences peak at -3 dBFS plus their gain (about -14 to -23 dBFS RMS), so
# the noisy recordings are 16 to 25 dB above their noise.
GAINS_DB = [0, -3, -6, -9, -2, -5]


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def samples_of(path):
    out = subprocess.run(["soxi", "-s", path], check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def speak(work, index, tool, voice, text, gain_db):
    """One sentence at 44.1 kHz stereo, its own silence trimmed, peaking at -3 dBFS + gain."""
    raw = os.path.join(work, "raw%02d.wav" % index)
    if tool == "flite":
        run(["flite", "-voice", voice, "-t", text, "-o", raw])
    else:
        run(["espeak-ng", "-v", voice, "-s", "165", "-w", raw, text])
    out = os.path.join(work, "sent%02d.wav" % index)
    run(["sox", "-R", raw, "-r", str(RATE), "-c", str(CHANNELS), "-b", "16", out,
         "silence", "1", "0.05", "0.5%", "reverse", "silence", "1", "0.05", "0.5%", "reverse",
         "norm", str(-3 + gain_db)])
    return out, samples_of(out)


def silence(work, name, seconds):
    path = os.path.join(work, name)
    # The format goes before -n: the null input is 48 kHz otherwise, and a
    # length in samples would be counted at that rate and then resampled.
    run(["sox", "-R", "-r", str(RATE), "-c", str(CHANNELS), "-n", "-b", "16", path,
         "trim", "0s", "%ds" % round(seconds * RATE)])
    return path, samples_of(path)


def build_recording(work, recipe, spoken):
    name, noise, noise_db, first, count, long_silences, seed = recipe
    rng = random.Random(seed)
    pauses = PAUSES[:]
    rng.shuffle(pauses)
    long_after = dict((after, seconds) for seconds, after in long_silences)

    parts = []
    sentences = []
    gaps = []
    at = 0
    lead, lead_n = silence(work, "%s_lead.wav" % name, LEAD_SECONDS)
    parts.append(lead)
    at += lead_n
    for k in range(count):
        index = (first + k) % len(SENTENCES)
        path, n, tool, voice = spoken[index]
        sentences.append({"start_sample": at, "end_sample": at + n,
                          "start": at / RATE, "end": (at + n) / RATE,
                          "voice": "%s:%s" % (tool, voice), "text": SENTENCES[index]})
        parts.append(path)
        at += n
        if k + 1 == count:
            break
        seconds = long_after.get(k, pauses[k % len(pauses)])
        gap, gap_n = silence(work, "%s_gap%02d.wav" % (name, k), seconds)
        gaps.append({"start": at / RATE, "end": (at + gap_n) / RATE, "long": k in long_after})
        parts.append(gap)
        at += gap_n
    tail, tail_n = silence(work, "%s_tail.wav" % name, TAIL_SECONDS)
    parts.append(tail)
    at += tail_n

    clean = os.path.join(work, "%s_clean.wav" % name)
    run(["sox", "-R"] + parts + [clean])
    out = os.path.join(work, "%s.wav" % name)
    if noise is None:
        os.replace(clean, out)
    else:
        bed = os.path.join(work, "%s_noise.wav" % name)
        run(["sox", "-R", "-r", str(RATE), "-c", str(CHANNELS), "-n", "-b", "16", bed,
             "synth", "%ds" % at, noise, "vol", "%ddB" % noise_db])
        run(["sox", "-R", "-m", "-v", "1", clean, "-v", "1", bed, out])
    if samples_of(out) != at:
        raise RuntimeError("%s: %d samples, expected %d" % (name, samples_of(out), at))
    return {"name": name, "file": "%s.wav" % name, "noise": noise or "none",
            "samples": at, "seconds": at / RATE, "sentences": sentences, "pauses": gaps}


def build(out_dir, digest):
    with tempfile.TemporaryDirectory(dir=out_dir) as work:
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            for index, text in enumerate(SENTENCES):
                tool, voice = VOICES[index % len(VOICES)]
                gain = GAINS_DB[index % len(GAINS_DB)]
                jobs.append((tool, voice, pool.submit(speak, work, index, tool, voice, text, gain)))
            spoken = [(*job.result(), tool, voice) for tool, voice, job in jobs]
        recordings = [build_recording(work, recipe, spoken) for recipe in RECORDINGS]
        for r in recordings:
            os.replace(os.path.join(work, r["file"]), os.path.join(out_dir, r["file"]))
    index = {"script_sha256": digest, "rate": RATE, "channels": CHANNELS, "recordings": recordings}
    tmp = os.path.join(out_dir, "speech_set.json.tmp")
    with open(tmp, "w") as f:
        json.dump(index, f, indent=1)
    os.replace(tmp, os.path.join(out_dir, "speech_set.json"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder of the set (made if absent)")
    out_dir = parser.parse_args().out
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.abspath(__file__), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(out_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(os.path.join(out_dir, "speech_set.json")) as f:
                if json.load(f).get("script_sha256") == digest:
                    return 0
        except (OSError, ValueError):
            pass
        build(out_dir, digest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
