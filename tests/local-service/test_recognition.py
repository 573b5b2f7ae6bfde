"""Offline recognition through dictra-local: word error rate over everyday
sentences spoken at test time by flite, as 16 kHz WAV, as MP3 and as 8 kHz
WAV with a little seeded noise; silence; stereo; and several clients at once,
each getting the answer to its own recording."""

import concurrent.futures
import os
import shutil
import tempfile
import threading
import time
import unittest

import dictra_local_testlib as t

# Things people say to a phone; not chosen for the recogniser.
SENTENCES = [
    "please call me back when you get home",
    "what time does the train leave tomorrow morning",
    "i need to buy milk and bread on the way home",
    "can you turn off the lights in the kitchen",
    "the meeting has been moved to next thursday",
    "let's have dinner together on friday night",
    "how much does this jacket cost",
    "remind me to water the plants this evening",
    "the weather is going to be sunny all week",
    "my flight was delayed by two hours",
]

# Word error rate limits per set. Debian's model gets about 8% of these words
# wrong at 16 kHz and as MP3, and about 25% at 8 kHz (speech resampled up from
# 8 kHz has lost its upper band). Samples taken at the wrong rate (8 kHz
# audio read as 16 kHz, or the reverse) give about 100%.
# (A crude resampler hardly changes these figures; audio_decode_test.cpp
# checks the resampling itself.)
LIMITS = {"16 kHz WAV": 0.20, "MP3 16 kHz": 0.20, "8 kHz WAV with noise": 0.45}


def synthesise(directory, sentences, names=tuple(LIMITS)):
    """Returns {set name: [(sentence, audio bytes, engine, format)]} for the named sets."""
    sets = {name: [] for name in names}
    for i, text in enumerate(sentences):
        wav16 = os.path.join(directory, "s%d.wav" % i)
        t.speak(text, wav16)
        if "16 kHz WAV" in sets:
            sets["16 kHz WAV"].append((text, t.read(wav16), "16k", "wav"))
        if "MP3 16 kHz" in sets:
            mp3 = os.path.join(directory, "s%d.mp3" % i)
            t.to_mp3(wav16, mp3)
            sets["MP3 16 kHz"].append((text, t.read(mp3), "16k", "mp3"))
        if "8 kHz WAV with noise" in sets:
            wav8 = os.path.join(directory, "s%d-8k.wav" % i)
            t.to_8k_with_noise(wav16, wav8, directory)
            sets["8 kHz WAV with noise"].append((text, t.read(wav8), "8k", "wav"))
    return sets


class _AudioSet:
    """Word error rate over one set of the sentences; one test class per set,
    so that each runs (and is timed) on its own."""

    SET = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dictra-recognition-")
        cls.items = synthesise(cls.dir, SENTENCES, names=(cls.SET,))[cls.SET]
        cls.svc = t.Service(workers=2).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_word_error_rate(self):
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(self.svc.workers) as pool:
            answers = list(pool.map(lambda it: self.svc.recognise(it[1], engine=it[2], fmt=it[3]), self.items))
        wall = time.monotonic() - started
        for (text, *_), (status, answer) in zip(self.items, answers):
            self.assertEqual(status, 200, answer)
        pairs = [(text, answer["result"]) for (text, *_), (_, answer) in zip(self.items, answers)]
        audio = sum(answer["audio_duration_ms"] for _, answer in answers) / 1000.0
        wer = t.word_error_rate(pairs)
        print("%-22s WER %5.1f%% (limit %.0f%%), %.1f s of audio in %.1f s with %d workers"
              % (self.SET, 100 * wer, 100 * LIMITS[self.SET], audio, wall, self.svc.workers), flush=True)
        for ref, hyp in pairs:
            if t.words(ref) != t.words(hyp):
                print("    said: %s\n    got:  %s" % (ref, hyp), flush=True)
        self.assertLessEqual(wer, LIMITS[self.SET])


class Wav16kSetTest(_AudioSet, unittest.TestCase):
    SET = "16 kHz WAV"


class Mp3SetTest(_AudioSet, unittest.TestCase):
    SET = "MP3 16 kHz"


class Wav8kNoiseSetTest(_AudioSet, unittest.TestCase):
    SET = "8 kHz WAV with noise"


class RecognitionTest(unittest.TestCase):
    """What the answer is like beyond its words."""

    SENTENCES = SENTENCES[:6]  # sentence 5 is used below

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dictra-recognition-")
        cls.sets = synthesise(cls.dir, cls.SENTENCES)
        cls.svc = t.Service(workers=2).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_answer_text_is_normalised(self):
        _, answer = self.svc.recognise(self.sets["16 kHz WAV"][0][1])
        self.assertRegex(answer["result"], r"^[a-z']+( [a-z']+)*$")

    def test_silence_gives_an_empty_result(self):
        for rate, engine in ((16000, "16k"), (8000, "8k")):
            with self.subTest(engine=engine):
                path = os.path.join(self.dir, "silence-%s.wav" % engine)
                t.run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", "16", path, "trim", "0", "2"])
                status, answer = self.svc.recognise(t.read(path), engine=engine)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["result"], "")
                self.assertEqual(answer["audio_duration_ms"], 2000)

    def test_stereo_is_mixed_down(self):
        text, _, _, _ = self.sets["16 kHz WAV"][2]
        mono = os.path.join(self.dir, "s2.wav")
        stereo = os.path.join(self.dir, "s2-stereo.wav")
        t.run(["sox", mono, "-c", "2", stereo])
        status, answer = self.svc.recognise(t.read(stereo))
        self.assertEqual(status, 200, answer)
        self.assertLessEqual(t.word_error_rate([(text, answer["result"])]), 0.25, answer["result"])

    def test_answer_does_not_depend_on_earlier_requests(self):
        # A decoder serves one client after another; nothing it adapted to in
        # one recording may change the answer to the next.
        # (With state carried over, any 16 kHz sentence changes the answer to
        # sentence 2 at 8 kHz.)
        probe = self.sets["8 kHz WAV with noise"][2][1]
        with t.Service(workers=1) as svc:
            first = svc.recognise(probe, engine="8k")[1]["result"]
            for i in (0, 5):
                svc.recognise(self.sets["16 kHz WAV"][i][1])
                self.assertEqual(svc.recognise(probe, engine="8k")[1]["result"], first)


class ConcurrencyTest(unittest.TestCase):
    CLIENTS = 8

    def test_concurrent_clients_each_get_their_own_answer(self):
        directory = tempfile.mkdtemp(prefix="dictra-concurrency-")
        try:
            sentences = SENTENCES[:self.CLIENTS]
            items = synthesise(directory, sentences)["16 kHz WAV"]
            with t.Service(workers=2) as svc:
                start = threading.Barrier(self.CLIENTS)

                def client(item):
                    start.wait(timeout=60)
                    return svc.recognise(item[1])

                with concurrent.futures.ThreadPoolExecutor(self.CLIENTS) as pool:
                    answers = list(pool.map(client, items))
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        ids = set()
        for i, (status, answer) in enumerate(answers):
            with self.subTest(client=i):
                self.assertEqual(status, 200, answer)
                ids.add(answer["request_id"])
                own = t.word_error_rate([(sentences[i], answer["result"])])
                others = [t.word_error_rate([(s, answer["result"])]) for j, s in enumerate(sentences) if j != i]
                self.assertLessEqual(own, 0.4, answer["result"])
                self.assertLess(own, min(others), answer["result"])
        self.assertEqual(len(ids), self.CLIENTS)


if __name__ == "__main__":
    unittest.main()
