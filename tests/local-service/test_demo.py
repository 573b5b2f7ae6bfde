"""The README's demo command end to end: tools/run-demo.sh makes test.wav,
starts dictra-local, runs Dictratestdemo against it over verified HTTPS and
stops the service again. Package installation and the build are skipped: the
binaries under test are passed in."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import wave

import dictra_local_testlib as t

SCRIPT = os.path.join(os.environ.get("DICTRA_SOURCE_DIR", "../.."), "tools", "run-demo.sh")
DEMO = os.environ.get("DICTRATESTDEMO_BIN", "")


def run_demo(workdir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREL_")}
    return subprocess.run(["bash", SCRIPT, "--skip-install", "--service", t.SERVICE, "--demo", DEMO,
                           "--workdir", workdir], capture_output=True, text=True, timeout=180, env=env)


class DemoEndToEndTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dictra-demo-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check_run(self, proc):
        self.assertEqual(proc.returncode, 0, proc.stderr)
        answer = json.loads(proc.stdout)
        self.assertEqual(set(answer), {"request_id", "result", "audio_duration_ms"}, proc.stdout)
        # The service is gone once the script has ended.
        port = int(re.search(r"listening on https://localhost:(\d+) ca=", proc.stderr).group(1))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return answer

    def test_makes_test_wav_and_prints_the_recognised_words(self):
        proc = run_demo(self.dir)
        answer = self.check_run(proc)
        sentence = re.search(r'speaking "([^"]+)" into', proc.stderr).group(1)
        self.assertLessEqual(t.word_error_rate([(sentence, answer["result"])]), 0.35, answer["result"])
        with wave.open(os.path.join(self.dir, "test.wav")) as w:
            self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (8000, 1, 2))
        # One request reached the service, and it was accepted.
        self.assertRegex(proc.stderr, r"service: dictra-local: %s 200 ok audio=\d+ms" % answer["request_id"])

    def test_uses_an_existing_test_wav(self):
        said = "i would like a cup of coffee please"
        t.speak(said, os.path.join(self.dir, "speech.wav"))
        t.run(["sox", "-R", os.path.join(self.dir, "speech.wav"), "-r", "8000", os.path.join(self.dir, "test.wav")])
        before = t.read(os.path.join(self.dir, "test.wav"))
        answer = self.check_run(run_demo(self.dir))
        self.assertEqual(t.read(os.path.join(self.dir, "test.wav")), before)
        self.assertLessEqual(t.word_error_rate([(said, answer["result"])]), 0.35, answer["result"])

    def test_recording_over_one_mebibyte(self):
        # libcurl announces bodies above 1 MiB with "Expect: 100-continue" and
        # waits for the service's go-ahead before sending them.
        said = "please call me back when you get home"
        t.speak(said, os.path.join(self.dir, "speech.wav"))
        t.run(["sox", "-R", os.path.join(self.dir, "speech.wav"), "-r", "8000", os.path.join(self.dir, "test.wav"),
               "pad", "0", "70"])
        self.assertGreater(os.path.getsize(os.path.join(self.dir, "test.wav")), 1 << 20)
        answer = self.check_run(run_demo(self.dir))
        self.assertGreater(answer["audio_duration_ms"], 70000)
        self.assertLessEqual(t.word_error_rate([(said, answer["result"])]), 0.35, answer["result"])

    def test_service_refusal_is_printed_and_the_status_stays_zero(self):
        # The demo does not interpret the answer: a refused recording is
        # printed like any other answer.
        with open(os.path.join(self.dir, "test.wav"), "wb") as f:
            f.write(b"RIFF not really a wave file")
        proc = run_demo(self.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout)["error"]["code"], "UnsupportedAudio")


if __name__ == "__main__":
    unittest.main()
