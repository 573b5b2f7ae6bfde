#!/usr/bin/env python3
"""dictra sending long recordings in pieces to dictra-local, which really
hears them: the speech set of tests/audio/make_speech_set.py (flite and
espeak-ng voices, known pauses and long silences, clean and under pink or
brown noise, 44.1 kHz stereo), and longer recordings made of its sentences
(long_speech.py). Everything is measured through dictra's rows and
dictra-local's log, one line per request:

  - every cut falls in a true pause; with --split pauses nearly every pause
    of 0.7 s or more is a cut, and the segments start where the sentences do;
  - each piece is one request and holds speech; the long silences are left
    out but for the padding;
  - the first piece is sent while the rest of the file is still being read;
  - (slow) the words of 20 minutes sent in pieces, cut at every pause or
    as Auto cuts by default, are as right as those of the same sentences
    sent one by one (at most 2 points more of them wrong).

Environment: as cli_support.py, with DICTRA_LOCAL_BIN; DICTRA_SPEECH_SET_DIR
keeps the speech set between runs (default: a folder in the system's
temporary one).
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import unittest
import wave

from cli_support import (DICTRA, DICTRA_LOCAL, PKI, SECRET_ID, SECRET_KEY, DictraCase, dictra_env, killed_if_running,
                         word_edits)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "local-service"))
import dictra_local_testlib  # noqa: E402  (the service on a free port, and its test seam)
import long_speech  # noqa: E402

PADDING_MS = 200  # dictra's padding on each side of a piece's speech
LOG_LINE = re.compile(r"dictra-local: \S+ (\d+) (\S+) audio=(\d+|-)(?:ms)? took=(\d+)ms (\S+) (\S+)")


def decoders():
    """As many decoders as this test may keep busy (its processors), up to four."""
    return max(1, min(4, len(os.sched_getaffinity(0))))


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def ms(seconds):
    return seconds * 1000.0


class LocalCase(DictraCase):
    set_dir = None

    @classmethod
    def setUpClass(cls):
        cls.set_dir = os.environ.get("DICTRA_SPEECH_SET_DIR") or os.path.join(
            tempfile.gettempdir(), "dictra-speech-set-%d" % os.getuid())
        os.makedirs(cls.set_dir, exist_ok=True)
        cls.speech_set = long_speech.speech_set(cls.set_dir)

    def service(self, **kw):
        svc = dictra_local_testlib.Service(workers=decoders(), secret_id=SECRET_ID, secret_key=SECRET_KEY, **kw)
        svc.start()
        self.addCleanup(svc.cleanup)
        return svc, dictra_env(svc.host, OMBREL_CA_BUNDLE=svc.ca)

    @staticmethod
    def requests(svc):
        """dictra-local's log: (status, audio ms) of each request answered."""
        found = []
        for line in svc.log().splitlines():
            m = LOG_LINE.fullmatch(line)
            if m:
                found.append((int(m.group(1)), None if m.group(3) == "-" else int(m.group(3))))
        return found

    def rows_by_name(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {os.path.basename(r["path"]): r for r in self.rows(result.stdout.decode())}
        for name, row in rows.items():
            self.assertEqual(row["status"], "ok", (name, row["error"]))
        return rows

    def check_cuts(self, segments, sentences, max_ms):
        """Each cut in a true pause (no segment starts or ends inside a sentence), each sentence in one segment."""
        previous_end = 0
        for s in segments:
            self.assertTrue(s["status"] == "ok" and not s["forced"], s)
            self.assertGreaterEqual(s["start_ms"], previous_end)
            self.assertLessEqual(s["end_ms"] - s["start_ms"], max_ms, s)
            previous_end = s["end_ms"]
            for edge in (s["start_ms"], s["end_ms"]):
                inside = [t for t in sentences if ms(t["start"]) < edge < ms(t["end"])]
                self.assertEqual(inside, [], "a cut at %d ms inside a sentence" % edge)
        for t in sentences:
            holding = [s for s in segments if s["start_ms"] <= ms(t["start"]) and ms(t["end"]) <= s["end_ms"]]
            self.assertEqual(len(holding), 1, t)

    def check_no_piece_without_speech(self, segments, sentences):
        """No piece is silence or noise alone: each holds a sentence."""
        for s in segments:
            self.assertTrue(any(s["start_ms"] <= ms(t["start"]) < s["end_ms"] for t in sentences), s)

    def check_requests(self, svc, segments):
        """One request per piece (of every recording sent), of the piece's length."""
        answered = self.requests(svc)
        self.assertEqual([status for status, _ in answered], [200] * len(segments))
        lengths = sorted(s["end_ms"] - s["start_ms"] for s in segments)
        for heard, sent in zip(sorted(audio for _, audio in answered), lengths):
            self.assertLessEqual(abs(heard - sent), 2, (heard, sent))

    def check_left_out(self, segments, silences):
        """Of these silences only the padding beside them is sent (the speech detector's 10 ms frames and its
        hold may add a few tens of ms)."""
        for p in silences:
            covered = sum(max(0, min(s["end_ms"], ms(p["end"])) - max(s["start_ms"], ms(p["start"])))
                          for s in segments)
            self.assertLessEqual(covered, 2 * PADDING_MS + 50, p)


@unittest.skipUnless(DICTRA_LOCAL, "DICTRA_LOCAL_BIN is not set")
class LocalPiecesTest(LocalCase):
    """The speech set, through dictra and dictra-local."""

    def test_pauses_mode_cuts_at_the_pauses_and_segments_start_at_the_sentences(self):
        svc, env = self.service()
        recordings = self.speech_set["recordings"]
        files = [os.path.join(self.set_dir, r["file"]) for r in recordings]
        rows = self.rows_by_name(self.dictra(["--split", "pauses", "-j", str(decoders())] + files, env, timeout=600))
        every_segment = []
        groups = {}  # clean or noisy: [pauses of 0.7 s or more, of them cut at], [start offsets, ms]
        for rec in recordings:
            with self.subTest(rec["name"]):
                row = rows[rec["file"]]
                self.assertTrue(row["source"].startswith("in pieces from wav 44100 Hz 2 ch"), row["source"])
                segments = row["segments"]
                every_segment += segments
                self.check_cuts(segments, rec["sentences"], 30000)
                self.check_no_piece_without_speech(segments, rec["sentences"])
                self.check_left_out(segments, [p for p in rec["pauses"] if p["long"]])
                hits, offsets = groups.setdefault("clean" if rec["noise"] == "none" else "noisy", ([], []))
                for p in rec["pauses"]:
                    if p["end"] - p["start"] >= 0.7 - 1e-6:
                        hits.append(any(ms(p["start"]) <= a["end_ms"] <= b["start_ms"] <= ms(p["end"])
                                        for a, b in zip(segments, segments[1:])))
                # Each segment's start against the first sentence in it.
                for s in segments:
                    offsets.append(min(ms(t["start"]) for t in rec["sentences"]
                                       if s["start_ms"] <= ms(t["start"]) < s["end_ms"]) - s["start_ms"])
        for name, (hits, offsets) in groups.items():
            with self.subTest(name):
                self.assertGreaterEqual(sum(hits) / len(hits), 0.95, (sum(hits), len(hits)))
                self.assertLessEqual(statistics.median(offsets), 300, offsets)
                self.assertLessEqual(max(offsets), 600, offsets)
        self.check_requests(svc, every_segment)

    def test_auto_mode_sends_pieces_of_whole_sentences_and_never_silence_alone(self):
        svc, env = self.service()
        recordings = self.speech_set["recordings"]
        files = [os.path.join(self.set_dir, r["file"]) for r in recordings]
        rows = self.rows_by_name(self.dictra(["-j", str(decoders())] + files, env, timeout=600))
        every_segment = []
        for rec in recordings:
            with self.subTest(rec["name"]):
                row = rows[rec["file"]]
                every_segment += row["segments"]
                self.assertGreater(len(row["segments"]), 1)
                self.check_cuts(row["segments"], rec["sentences"], 30000)
                self.check_no_piece_without_speech(row["segments"], rec["sentences"])
                # The long silences (5 to 35 s) are left out, shorter than a piece or not.
                self.check_left_out(row["segments"], [p for p in rec["pauses"] if p["long"]])
                self.assertEqual(row["text"], " ".join(s["text"] for s in row["segments"] if s["text"]))
        self.check_requests(svc, every_segment)

    def test_the_first_piece_is_sent_while_the_rest_of_the_file_is_still_read(self):
        path = os.path.join(self.tmp, "ten-minutes.flac")
        long_speech.long_recording(self.set_dir, 10, path)
        size = os.path.getsize(path)
        svc, env = self.service(seam=True)
        svc.hold()
        proc = subprocess.Popen([DICTRA, "-j", str(decoders()), path], env=env, cwd=self.tmp,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with killed_if_running(proc):
            # The decoders hold the pieces they took, and dictra, which holds at most jobs + 1 pieces, waits:
            # how far it has read the file is where it stands while its first piece is at the service.
            svc.wait_for("a piece at a decoder", condition=lambda s: s.get("held", 0) >= 1)
            positions = []
            fds = "/proc/%d/fd" % proc.pid
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == path:
                        with open("/proc/%d/fdinfo/%s" % (proc.pid, fd)) as f:
                            positions.append(int(re.search(r"^pos:\s*(\d+)", f.read(), re.M).group(1)))
                except (FileNotFoundError, ProcessLookupError):
                    pass
            self.assertTrue(positions, "dictra no longer has the recording open")
            self.assertLess(max(positions), size // 2, (positions, size))
            # Stopped there: the pieces in flight are answered, the recording gets no row.
            proc.send_signal(signal.SIGINT)
            svc.release()
            out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(out, b"")
        self.assertEqual({status for status, _ in self.requests(svc)}, {200})


@unittest.skipUnless(DICTRA_LOCAL, "DICTRA_LOCAL_BIN is not set")
class LocalWordErrorTest(LocalCase):
    """Twenty minutes of the set's sentences, in pieces and one by one. The words are held against the
    sentences' own texts; the recogniser is far from perfect on synthetic voices (about 45 % of the words
    wrong one by one), so the pieces are held to the sentences sent alone, not to zero."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="dictra-wer-test-")
        cls.path = os.path.join(cls.work, "twenty-minutes.flac")
        cls.truth = long_speech.long_recording(cls.set_dir, 20, cls.path)
        cls.said = words(" ".join(s["text"] for s in cls.truth["sentences"]))
        cls.svc = dictra_local_testlib.Service(workers=decoders(), secret_id=SECRET_ID, secret_key=SECRET_KEY)
        cls.svc.start()
        cls.env = dictra_env(cls.svc.host, OMBREL_CA_BUNDLE=cls.svc.ca)
        cls.alone_rate = None

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        shutil.rmtree(cls.work, ignore_errors=True)

    def rate(self, text):
        return word_edits(self.said, words(text)) / len(self.said)

    def one_by_one(self):
        """The error rate of the sentences sent alone: each its own samples with up to half a second of
        what is around it (half the pause when shorter), cut from the same blocks, so that both hear the
        same sound."""
        if LocalWordErrorTest.alone_rate is not None:
            return LocalWordErrorTest.alone_rate
        folder = os.path.join(self.work, "alone")
        os.makedirs(folder)
        sentences, names = self.truth["sentences"], []
        for i, s in enumerate(sentences):
            block = self.truth["blocks"][int(s["start"] // long_speech.BLOCK_SECONDS)]
            before = s["start"] - (sentences[i - 1]["end"] if i else 0)
            after = (sentences[i + 1]["start"] if i + 1 < len(sentences) else self.truth["seconds"]) - s["end"]
            start = max(block["start"], s["start"] - min(0.5, before / 2)) - block["start"]
            end = min(block["start"] + long_speech.BLOCK_SECONDS, s["end"] + min(0.5, after / 2)) - block["start"]
            names.append("s%03d.wav" % i)
            with wave.open(block["file"], "rb") as src, wave.open(os.path.join(folder, names[-1]), "wb") as dst:
                dst.setparams(src.getparams())
                src.setpos(long_speech.frames_of(start))
                dst.writeframes(src.readframes(long_speech.frames_of(end) - long_speech.frames_of(start)))
        rows = self.rows_by_name(self.dictra(["-j", str(decoders()), folder], self.env, timeout=1800))
        self.assertEqual(sorted(rows), names)
        LocalWordErrorTest.alone_rate = self.rate(" ".join(rows[n]["text"] for n in names))
        return LocalWordErrorTest.alone_rate

    def check_in_pieces(self, split_args):
        [row] = self.rows_by_name(self.dictra(["-j", str(decoders())] + split_args + [self.path], self.env,
                                              timeout=1800)).values()
        self.check_cuts(row["segments"], self.truth["sentences"], 30000)
        in_pieces, alone = self.rate(row["text"]), self.one_by_one()
        figures = "%.2f %% of %d words wrong in pieces, %.2f %% one by one" % (100 * in_pieces, len(self.said),
                                                                              100 * alone)
        print("\n    " + figures, file=sys.stderr)  # in ctest's log, for the design notes' table
        self.assertLessEqual(in_pieces, alone + 0.02, figures)

    def test_pieces_cut_at_every_pause_are_as_right_as_the_sentences_sent_alone(self):
        self.check_in_pieces(["--split", "pauses"])  # measured: 45.68 % against 44.91 %

    # The default: pieces of up to 30 s, each ended at the first pause of 0.7 s or more once it holds 5 s.
    # dictra-local decodes a piece as one utterance and loses words in pieces of several sentences: packed
    # up to 30 s they gave 48.58 %; now 46.38 % against 44.91 % on the repeatable set (src/audio/DESIGN.md).
    def test_pieces_of_the_default_auto_split_are_as_right_as_the_sentences_sent_alone(self):
        self.check_in_pieces([])


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
