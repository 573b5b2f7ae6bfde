#!/usr/bin/env python3
"""dictra with the recordings people have: long ones sent in pieces cut at
pauses (times in the recording's own timeline, one row back), subtitles
(read back with python3-srt and python3-webvtt), phone and video files
(made with ffmpeg), and the run that finds nothing to send.

Against the loopback server of cli_support.py, which checks every request and
answers with the digest of the audio it got; --text-field /sha256 makes
that digest each piece's text, so a row's text names the pieces sent."""

import json
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

import srt
import webvtt

from cli_support import DICTRA, PKI, RUN_TIMEOUT, DictraCase, dictra_env, killed_if_running

SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "please call me back when you have a moment",
    "the meeting moved to the second floor this week",
    "we will need three more chairs for the lecture",
    "it looks like rain so bring an umbrella",
]


def run(cmd):
    subprocess.run(cmd, check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def seconds_of(path):
    return float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True, timeout=30).stdout)


def speech(path, scratch, sentences, pause, rate=44100, channels=2):
    """Spoken sentences (flite) joined by `pause` seconds of silence, at rate and channels in the format of
    path's extension; returns each sentence's (start_ms, end_ms) in the result."""
    parts, times, at = [], [], 0.0
    silence = os.path.join(scratch, "pause-%g.wav" % pause)
    run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", silence, "trim", "0", str(pause)])
    for i, text in enumerate(sentences):
        spoken = os.path.join(scratch, "said-%d.wav" % (hash(text) & 0xFFFF))
        if not os.path.exists(spoken):
            raw = spoken + ".raw.wav"
            run(["flite", "-t", text, "-o", raw])
            # Its own silence at both ends trimmed, so that the times are the speech's.
            run(["sox", raw, spoken, "silence", "1", "0.02", "0.5%", "reverse", "silence", "1", "0.02", "0.5%",
                 "reverse"])
        length = seconds_of(spoken)
        if i:
            parts.append(silence)
            at += pause
        times.append((int(at * 1000), int((at + length) * 1000)))
        parts.append(spoken)
        at += length
    joined = os.path.join(scratch, "joined.wav")
    run(["sox"] + parts + [joined])
    run(["sox", joined, "-r", str(rate), "-c", str(channels), path])
    return times


class LongRecordingTest(DictraCase):
    """A recording longer than a piece goes in pieces; each piece is a request of its own."""

    def make(self, name, repeats, pause=1.0, **kw):
        os.makedirs(os.path.join(self.tmp, "in"), exist_ok=True)
        path = os.path.join(self.tmp, "in", name)
        return path, speech(path, self.tmp, SENTENCES * repeats, pause, **kw)

    def check_segments(self, row, audio_ms, max_ms):
        segments = row["segments"]
        self.assertGreater(len(segments), 1, row)
        previous_end = 0
        for s in segments:
            self.assertEqual(list(s), ["start_ms", "end_ms", "text", "status", "error", "attempts", "forced"])
            self.assertGreaterEqual(s["start_ms"], previous_end, segments)
            self.assertLess(s["start_ms"], s["end_ms"])
            self.assertLessEqual(s["end_ms"] - s["start_ms"], max_ms, s)
            self.assertLessEqual(s["end_ms"], audio_ms + 50)
            previous_end = s["end_ms"]
        return segments

    def test_a_long_recording_goes_in_pieces_of_at_most_the_limit_and_comes_back_as_one_row(self):
        path, times = self.make("talk.flac", 4)  # about 80 s
        server = self.server()
        result = self.dictra(["transcribe", "--text-field", "/sha256", "-j", "3", path], dictra_env(server.host))
        self.assertEqual(result.returncode, 0, result.stderr)
        [row] = self.rows(result.stdout.decode())
        self.assertEqual(row["status"], "ok", row)
        self.assertEqual(row["engine"], "16k")
        self.assertEqual(row["format"], "wav")
        self.assertTrue(row["source"].startswith("in pieces from flac 44100 Hz 2 ch"), row["source"])
        self.assertAlmostEqual(row["audio_ms"], times[-1][1], delta=100)
        segments = self.check_segments(row, row["audio_ms"], 30000)
        # Each piece was a request of its own, in the service's form, and its answer is its segment's text.
        records = server.records()
        self.assertEqual(len(records), len(segments))
        for record in records:
            self.assertEqual((record["verdict"], record["engine"], record["format"]), ("ok", "16k", "wav"))
        self.assertEqual(sorted(s["text"] for s in segments), sorted(r["sha256"] for r in records))
        self.assertEqual(row["text"], " ".join(s["text"] for s in segments))
        # Cut inside pauses: no sentence is split between two pieces.
        for start, end in times:
            holding = [s for s in segments if s["start_ms"] <= start and end <= s["end_ms"]]
            self.assertEqual(len(holding), 1, (start, end, segments))

    def test_an_interrupted_recording_is_resumed_from_its_unanswered_pieces(self):
        path, _ = self.make("meeting.flac", 8)  # about 160 s: a piece in flight while most are not yet sent
        server = self.server(delay=0.3)
        out = os.path.join(self.tmp, "rows.jsonl")
        env = dictra_env(server.host)
        args = ["--text-field", "/sha256", "--split", "pauses", "-j", "2", "-o", out, path]
        proc = subprocess.Popen([DICTRA] + args, cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with killed_if_running(proc):
            deadline = time.monotonic() + 30
            while len(server.records()) < 4 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertGreaterEqual(len(server.records()), 4)
            proc.send_signal(signal.SIGINT)
            _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertEqual(self.read_rows(out), [])  # the recording is not done
        self.assertTrue(os.path.exists(out + ".pieces"))
        first = len(server.records())

        result = self.dictra(["--resume"] + args, env, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        [row] = self.read_rows(out)
        self.assertEqual(row["status"], "ok", row)
        sent = [r["sha256"] for r in server.records()]
        # Every piece was sent exactly once over both runs, and the resumed run sent only the rest.
        self.assertEqual(sorted(sent), sorted(s["text"] for s in row["segments"]))
        self.assertEqual(len(sent), len(set(sent)))
        self.assertLess(len(sent) - first, len(row["segments"]))
        self.assertFalse(os.path.exists(out + ".pieces"))  # every recording has its row: gone

    def test_split_pauses_gives_a_segment_per_sentence(self):
        path, times = self.make("memo.wav", 1, pause=1.0, rate=16000, channels=1)
        server = self.server()
        result = self.dictra(["--split", "pauses", "--text-field", "/sha256", path], dictra_env(server.host))
        self.assertEqual(result.returncode, 0, result.stderr)
        [row] = self.rows(result.stdout.decode())
        segments = row["segments"]
        self.assertEqual(len(segments), len(times), segments)
        for (start, end), s in zip(times, segments):
            self.assertLessEqual(abs(s["start_ms"] - start), 400, (start, s))
            self.assertLessEqual(s["start_ms"], start)
            self.assertGreaterEqual(s["end_ms"], end)
            self.assertFalse(s["forced"])

    def test_a_click_in_a_silence_is_not_sent_and_a_short_word_is(self):
        """A 70 ms click alone in a long silence makes no request; flite's "yes" (about 0.4 s), alone in one too,
        makes one, in every splitting mode that cuts (the recording is longer than a piece: auto cuts it)."""
        word = os.path.join(self.tmp, "yes.wav")
        [(_, word_ms)] = speech(word, self.tmp, ["yes"], 0.5)
        click = os.path.join(self.tmp, "click.wav")
        run(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", click, "synth", "0.07", "whitenoise", "vol", "0.3"])
        quiet = os.path.join(self.tmp, "quiet.wav")
        run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", quiet, "trim", "0", "10"])
        path = os.path.join(self.tmp, "note.flac")
        run(["sox", quiet, click, quiet, quiet, word, quiet, path])
        click_ms, word_from = (10000, 10070), 30070
        for mode in ("auto", "pauses"):
            with self.subTest(mode):
                server = self.server()
                result = self.dictra(["--split", mode, "--text-field", "/sha256", path], dictra_env(server.host))
                self.assertEqual(result.returncode, 0, result.stderr)
                [row] = self.rows(result.stdout.decode())
                [segment] = row["segments"]
                self.assertEqual(len(server.records()), 1)
                self.assertLessEqual(segment["start_ms"], word_from)
                self.assertGreaterEqual(segment["end_ms"], word_from + word_ms)
                self.assertGreater(segment["start_ms"], click_ms[1])

    def test_split_never_refuses_what_the_service_would_before_any_upload(self):
        path = os.path.join(self.tmp, "hour.wav")
        run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "synth", "660", "sine", "440", "vol", "0.3"])
        server = self.server()
        result = self.dictra(["--split", "never", "--dry-run", path], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("fails: TooLong: the recording lasts 11:00", result.stdout.decode())
        result = self.dictra(["--split", "never", path], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        [row] = self.rows(result.stdout.decode())
        self.assertEqual(row["status"], "failed")
        self.assertTrue(row["error"].startswith("TooLong: the recording lasts 11:00"), row["error"])
        self.assertEqual(server.records(), [])

    def test_dry_run_gives_each_recordings_length_and_pieces(self):
        long_path, _ = self.make("long.flac", 4)
        short_path, _ = self.make("short.wav", 1, rate=16000, channels=1)
        result = self.dictra(["--dry-run", long_path, short_path], dictra_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = dict(line.split("\t", 1) for line in result.stdout.decode().splitlines())
        long_line = lines[long_path].split("\t")
        self.assertEqual(long_line[:2], ["16k", "wav"])
        self.assertRegex(long_line[3], r"^00:01:\d\d\.\d{3}$")
        pieces = int(re.fullmatch(r"(\d+) pieces", long_line[4]).group(1))
        self.assertGreaterEqual(pieces, 3)
        self.assertEqual(lines[short_path].split("\t")[1:], ["wav", "as is", lines[short_path].split("\t")[3],
                                                             "1 piece", "0/1"])


class SubtitleTest(DictraCase):
    """--format srt and vtt: a file per recording, read back by parsers the project did not write."""

    def test_srt_and_vtt_files_mirror_the_folders_given_and_are_never_replaced_unasked(self):
        os.makedirs(os.path.join(self.tmp, "in", "week1"))
        times = speech(os.path.join(self.tmp, "in", "week1", "lecture.flac"), self.tmp, SENTENCES[:3], 1.2)
        speech(os.path.join(self.tmp, "in", "note.wav"), self.tmp, SENTENCES[3:4], 0.5, rate=16000, channels=1)
        server = self.server()
        env = dictra_env(server.host)
        out = os.path.join(self.tmp, "subs")
        result = self.dictra(["in", "--format", "srt", "--output-dir", out, "--text-field", "/sha256"], env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.summary(result.stderr), (2, 2, 0, 0))
        with open(os.path.join(out, "week1", "lecture.srt"), encoding="utf-8") as f:
            cues = list(srt.parse(f.read()))
        # --split pauses by default for subtitles: a cue (or more) per sentence, in order, not overlapping.
        self.assertGreaterEqual(len(cues), len(times))
        self.assertEqual([c.index for c in cues], list(range(1, len(cues) + 1)))
        for a, b in zip(cues, cues[1:]):
            self.assertLessEqual(a.end, b.start)
        for start, _ in times:
            nearest = min(abs(c.start.total_seconds() * 1000 - start) for c in cues)
            self.assertLessEqual(nearest, 600)
        self.assertTrue(os.path.exists(os.path.join(out, "note.srt")))
        sent = len(server.records())

        # Again: the files there are done; with --force they are made anew.
        again = self.dictra(["in", "--format", "srt", "--output-dir", out], env)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.summary(again.stderr), (2, 0, 0, 2))
        self.assertEqual(len(server.records()), sent)
        forced = self.dictra(["in", "--format", "vtt", "--output-dir", out, "--force", "--text-field", "/sha256"], env)
        self.assertEqual(forced.returncode, 0, forced.stderr)
        captions = webvtt.read(os.path.join(out, "week1", "lecture.vtt"))
        self.assertGreaterEqual(len(captions), len(times))
        self.assertRegex(captions[0].start, r"^\d\d:\d\d:\d\d\.\d{3}$")

        # One recording to -o FILE; the format from its name, and a contradiction is a usage error.
        one = os.path.join(self.tmp, "note.vtt")
        result = self.dictra([os.path.join("in", "note.wav"), "-o", one], env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(one, encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("WEBVTT\n"))
        clash = self.dictra([os.path.join("in", "note.wav"), "-o", one, "--format", "csv"], env)
        self.assertEqual(clash.returncode, 2)
        self.assertIn(b"contradicts", clash.stderr)
        many = self.dictra(["in", "--format", "srt"], env)
        self.assertEqual(many.returncode, 2)
        self.assertIn(b"--output-dir", many.stderr)


class LongRunMemoryTest(DictraCase):
    """dictra's peak memory does not grow with the recording's length: what
    each connection keeps between its pieces is bounded, whatever sizes of
    pieces it has carried. Pieces of 2 to 20 s in a seeded order, the same
    mix in a recording of 6 minutes and in one six times as long, over two
    connections: with many more, the peak also follows how many of the
    longest pieces happen to be in flight at once, which is no growth."""

    def recording(self, name, blocks):
        rng = random.Random(7)
        said = [os.path.join(self.tmp, "said-%d.wav" % i) for i in range(len(SENTENCES))]
        for path, text in zip(said, SENTENCES):
            run(["flite", "-t", text, "-o", path])
        gaps = {}
        for seconds in (0.1, 1.0):
            gaps[seconds] = os.path.join(self.tmp, "gap-%g.wav" % seconds)
            run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", gaps[seconds], "trim", "0", str(seconds)])
        parts = []
        for block in range(blocks):
            sizes = list(range(1, 9))
            rng.shuffle(sizes)
            for size in sizes:  # a piece of `size` sentences, closer together than a pause
                for i in range(size):
                    parts += [rng.choice(said), gaps[0.1 if i + 1 < size else 1.0]]
        joined = os.path.join(self.tmp, name + ".wav")
        run(["sox"] + parts + [joined])
        path = os.path.join(self.tmp, name + ".flac")
        run(["sox", joined, "-r", "44100", "-c", "2", path])
        return path

    def peak_kib(self, server, path):
        """dictra's peak RSS (GNU time forks it from a small process: one forked from this one would count
        Python's own peak)."""
        report, out = os.path.join(self.tmp, "time.txt"), path + ".srt"
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, DICTRA, "--no-progress", "-q", "-j", "2",
                                 "--format", "srt", "--split", "pauses", "--text-field", "/sha256", "--force", "-o", out, path],
                                env=dictra_env(server.host), capture_output=True, timeout=RUN_TIMEOUT * 4)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNoSecret(result.stdout, result.stderr)
        with open(out, encoding="utf-8") as f:
            self.assertGreater(len(list(srt.parse(f.read()))), 8)
        with open(report) as f:
            return int(f.read().split()[-1])

    @unittest.skipIf(os.environ.get("DICTRA_SANITIZED"), "a sanitizer's shadow memory and quarantine are not dictra's")
    def test_the_peak_for_six_times_the_length_is_within_a_few_mib(self):
        server = self.server()
        short, long = self.recording("short", 4), self.recording("long", 24)
        self.peak_kib(server, short)  # warm: the page cache, the server's first connections
        grown = self.peak_kib(server, long) - self.peak_kib(server, short)
        self.assertLess(grown, 2560, "KiB more for six times the length")


class PhoneAndVideoFilesTest(DictraCase):
    """Phone memos and videos (made with ffmpeg) are read by their bytes; what no decoder reads says what it is."""

    def ffmpeg(self, *args):
        run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + list(args))

    def test_memos_and_videos_are_sent_and_a_video_without_sound_fails_naming_it(self):
        folder = os.path.join(self.tmp, "in")
        os.makedirs(folder)
        source = os.path.join(self.tmp, "said.wav")
        speech(source, self.tmp, SENTENCES[:1], 0.5, rate=44100, channels=2)
        self.ffmpeg("-i", source, "-c:a", "aac", os.path.join(folder, "memo.m4a"))
        self.ffmpeg("-i", source, "-c:a", "libopus", os.path.join(folder, "call.webm"))
        self.ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=64x64:d=2", "-i", source, "-shortest", "-c:v", "mpeg4",
                    "-c:a", "aac", os.path.join(folder, "clip.mp4"))
        self.ffmpeg("-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-c:v", "mpeg4",
                    os.path.join(folder, "silent-video.mp4"))
        server = self.server()
        result = self.dictra(["in"], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = {r["path"]: r for r in self.rows(result.stdout.decode())}
        self.assertEqual(set(rows), {"in/call.webm", "in/clip.mp4", "in/memo.m4a", "in/silent-video.mp4"})
        for name in ("in/call.webm", "in/clip.mp4", "in/memo.m4a"):
            self.assertEqual(rows[name]["status"], "ok", rows[name])
            self.assertEqual((rows[name]["engine"], rows[name]["format"]), ("16k", "wav"))
        self.assertIn("video without an audio track", rows["in/silent-video.mp4"]["error"])
        self.assertEqual(len(server.records()), 3)

    def test_a_run_with_nothing_to_send_exits_1_and_says_what_it_passed_over(self):
        folder = os.path.join(self.tmp, "in")
        os.makedirs(folder)
        with open(os.path.join(folder, "song.mid"), "wb") as f:
            f.write(b"MThd")
        result = self.dictra(["in"], dictra_env())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"nothing to send", result.stderr)
        self.assertIn(b"(e.g. .mid)", result.stderr)


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
