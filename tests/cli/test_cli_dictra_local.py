"""dictra against dictra-local, which really recognises speech: one sentence
in four everyday forms, and each answer its own recording's words."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from cli_support import DICTRA, DICTRA_LOCAL, DictraCase, PKI, SECRET_ID, SECRET_KEY, dictra_env, word_edits


class DictraLocalTest(DictraCase):
    """Real recognition: dictra-local hears each recording, files and a URL."""

    SENTENCES = {"in/morning-8k.wav": "good morning how are you today",
                 "in/deep/weather-16k.wav": "the weather is very nice this afternoon",
                 "in/deep/numbers.mp3": "please call me back at seven thirty"}

    def words(self, text):
        return re.findall(r"[a-z']+", text.lower())

    def overlap(self, a, b):
        return len(set(self.words(a)) & set(self.words(b)))

    def start_service(self, env, media=None):
        """dictra-local on a free port; returns (process, env pointing dictra at it)."""
        cmd = [DICTRA_LOCAL, "--listen", "127.0.0.1:0", "--state-dir", os.path.join(self.tmp, "state")]
        if media:
            cmd += ["--media-dir", media]
        service = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = service.stdout.readline().decode()
        m = re.fullmatch(r"listening on https://localhost:(\d+) ca=(\S+)\n", line)
        if not m:
            service.kill()
            service.wait()
            self.fail("dictra-local did not start: %r" % line)
        return service, dict(env, OMBREL_DICTRA_HOST="localhost:" + m.group(1), OMBREL_CA_BUNDLE=m.group(2))

    @unittest.skipUnless(DICTRA_LOCAL, "DICTRA_LOCAL_BIN is not set")
    def test_one_sentence_in_four_everyday_forms_gives_the_same_words(self):
        sentence = "please send the quarterly report to the office before friday"
        speech = os.path.join(self.tmp, "speech.wav")
        subprocess.run(["flite", "-voice", "slt", "-t", sentence, "-o", speech], check=True, timeout=60)
        os.makedirs(os.path.join(self.tmp, "in"))
        forms = {"cd.flac": ["-r", "44100", "-c", "2", "-b", "16"], "phone.mp3": ["-r", "48000", "-c", "2"],
                 "studio.wav": ["-r", "22050", "-c", "1", "-b", "24"], "plain.wav": ["-r", "16000", "-c", "1", "-b", "16"]}
        for name, args in forms.items():
            subprocess.run(["sox", "-R", speech] + args + [os.path.join(self.tmp, "in", name)], check=True, timeout=60)
        service, env = self.start_service(dictra_env())
        try:
            result = self.dictra(["transcribe", "--jobs", "4", "in"], env, timeout=180)
        finally:
            service.terminate()
            service.wait(timeout=30)
            service.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {os.path.basename(r["path"]): r for r in self.rows(result.stdout.decode())}
        self.assertEqual(set(rows), set(forms))
        self.assertEqual(rows["plain.wav"]["source"], "as is")
        self.assertEqual(rows["cd.flac"]["source"], "flac 44100 Hz 2 ch 16-bit")
        reference = self.words(rows["plain.wav"]["text"])
        self.assertGreaterEqual(self.overlap(sentence, rows["plain.wav"]["text"]), 5, reference)
        for name, row in rows.items():
            heard = self.words(row["text"])
            self.assertEqual(row["text"], json.loads(row["answer"])["result"])
            # At most one word in eight may differ (the lossy MP3 can change one).
            self.assertLessEqual(word_edits(reference, heard), max(1, len(reference) // 8), (name, heard, reference))

    @unittest.skipUnless(DICTRA_LOCAL, "DICTRA_LOCAL_BIN is not set")
    def test_each_answer_is_its_own_recordings_words(self):
        media = os.path.join(self.tmp, "media")
        os.makedirs(os.path.join(self.tmp, "in", "deep"))
        os.makedirs(media)
        for path, sentence in self.SENTENCES.items():
            speech = os.path.join(self.tmp, "speech.wav")
            subprocess.run(["flite", "-voice", "slt", "-t", sentence, "-o", speech], check=True, timeout=60)
            rate = "8000" if "8k" in path else "16000"
            subprocess.run(["sox", "-R", speech, "-r", rate, "-c", "1", os.path.join(self.tmp, path)], check=True,
                           timeout=60)
        shutil.copy(os.path.join(self.tmp, "in/deep/weather-16k.wav"), os.path.join(media, "Weather.WAV"))

        env = dict(dictra_env(), OMBREL_SECRET_ID=SECRET_ID, OMBREL_SECRET_KEY=SECRET_KEY)
        service = subprocess.Popen([DICTRA_LOCAL, "--listen", "127.0.0.1:0", "--state-dir",
                                    os.path.join(self.tmp, "state"), "--media-dir", media],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            line = service.stdout.readline().decode()
            m = re.fullmatch(r"listening on https://localhost:(\d+) ca=(\S+)\n", line)
            self.assertIsNotNone(m, line)
            env.update(OMBREL_DICTRA_HOST="localhost:" + m.group(1), OMBREL_CA_BUNDLE=m.group(2))
            url = "https://localhost:%s/media/Weather.WAV" % m.group(1)
            result = self.dictra(["transcribe", "--jobs", "2", "in", url], env, timeout=180)
        finally:
            service.terminate()
            service.wait(timeout=30)
            service.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {r["path"]: r for r in self.rows(result.stdout.decode())}
        self.assertEqual(set(rows), set(self.SENTENCES) | {url})
        heard = {path: json.loads(row["answer"])["result"] for path, row in rows.items()}
        sentences = dict(self.SENTENCES, **{url: self.SENTENCES["in/deep/weather-16k.wav"]})
        for path, text in heard.items():
            best = max(set(sentences.values()), key=lambda s: self.overlap(s, text))
            self.assertEqual(best, sentences[path], (path, text))
            self.assertGreaterEqual(self.overlap(sentences[path], text), 3, (path, text))


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
