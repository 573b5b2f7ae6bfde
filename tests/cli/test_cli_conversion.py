"""dictra's conversion: every common recording reaches the service as 16-bit
mono PCM at 8000 or 16000 Hz, or as it was; --convert never and a fixed
engine."""

import json
import os
import subprocess
import sys
import unittest

from cli_support import (DICTRA, DictraCase, MAKE_RECORDING, PKI, dictra_env, ffprobe_ms, make_recording, read_pcm16,
                         sha256_file, sine_frequency)


class ConversionTest(DictraCase):
    """Every common recording reaches the service as 16-bit mono PCM at 8000 or 16000 Hz, or as it was."""

    # container, sample format, rate, channels, name: sent as is or converted to this rate
    TABLE = [
        ("wav", "s16", 16000, 1, "as-is-16k.wav", "as is", 16000),
        ("wav", "s16", 8000, 1, "as-is-8k.wav", "as is", 8000),
        ("wav", "u8", 8000, 1, "u8-8k.wav", "wav 8000 Hz 1 ch 8-bit", 8000),
        ("wav", "s16", 8000, 2, "stereo-8k.wav", "wav 8000 Hz 2 ch 16-bit", 8000),
        ("wav", "s16", 6000, 1, "slow-6k.wav", "wav 6000 Hz 1 ch 16-bit", 8000),
        ("wav", "s24", 22050, 1, "s24-22k.wav", "wav 22050 Hz 1 ch 24-bit", 16000),
        ("wav", "s32", 44100, 2, "s32-44k.wav", "wav 44100 Hz 2 ch 32-bit", 16000),
        ("wav", "float", 48000, 2, "f32-48k.wav", "wav 48000 Hz 2 ch 32-bit float", 16000),
        ("wav", "double", 96000, 1, "f64-96k.wav", "wav 96000 Hz 1 ch 64-bit float", 16000),
        ("wavex", "s16", 16000, 1, "ext-16k.wav", "wav 16000 Hz 1 ch 16-bit", 16000),
        ("wavex", "s24", 48000, 6, "ext-6ch.WAV", "wav 48000 Hz 6 ch 24-bit", 16000),
        ("flac", "s16", 44100, 2, "cd.flac", "flac 44100 Hz 2 ch 16-bit", 16000),
        ("flac", "s24", 8000, 1, "phone.FLAC", "flac 8000 Hz 1 ch 24-bit", 8000),
        ("vorbis", "s16", 32000, 2, "talk.ogg", "vorbis 32000 Hz 2 ch", 16000),
        ("vorbis", "s16", 11025, 1, "old.oga", "vorbis 11025 Hz 1 ch", 16000),
        ("opus", "s16", 48000, 2, "call.opus", "opus 48000 Hz 2 ch", 16000),
        ("mp3", "s16", 48000, 2, "podcast.mp3", "mp3 48000 Hz 2 ch", 16000),
        ("mp3", "s16", 22050, 1, "memo.mp3", "mp3 22050 Hz 1 ch", 16000),
        ("mp3", "s16", 16000, 1, "as-is-16k.mp3", "as is", 16000),
        ("mp3", "s16", 8000, 1, "as-is-8k.mp3", "as is", 8000),
    ]
    LOSSY = ("vorbis", "opus", "mp3")

    def received(self, folder, digest):
        return read_pcm16(os.path.join(folder, digest))

    @unittest.skipUnless(MAKE_RECORDING, "DICTRA_MAKE_RECORDING is not set")
    def test_each_format_rate_and_sample_format_arrives_in_the_services_form(self):
        os.makedirs(os.path.join(self.tmp, "in"))
        kept = os.path.join(self.tmp, "kept")
        os.makedirs(kept)
        for container, subtype, rate, channels, name, _, _ in self.TABLE:
            make_recording(os.path.join(self.tmp, "in", name), container, subtype, rate, channels, 1.0)
        # Floats beyond full scale, at the same rate (no resampler) and resampled.
        make_recording(os.path.join(self.tmp, "in", "loud-16k.wav"), "wav", "float", 16000, 1, 1.0, 440, 2.0)
        make_recording(os.path.join(self.tmp, "in", "loud-44k.wav"), "wav", "float", 44100, 2, 1.0, 440, 3.0)
        # A FLAC cut to 60 % of its bytes, and recordings without a sample.
        cut = os.path.join(self.tmp, "in", "cut.flac")
        make_recording(cut, "flac", "s16", 44100, 1, 2.0, 0)
        os.truncate(cut, os.path.getsize(cut) * 6 // 10)
        make_recording(os.path.join(self.tmp, "in", "empty.wav"), "wav", "s24", 44100, 1, 0)
        make_recording(os.path.join(self.tmp, "in", "empty-as-is.wav"), "wav", "s16", 16000, 1, 0)
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", os.path.join(self.tmp, "in", "empty.flac"),
                        "trim", "0", "0"], check=True, timeout=30)
        open(os.path.join(self.tmp, "in", "zero-bytes.mp3"), "wb").close()

        server = self.server(keep_audio=kept)
        result = self.dictra(["transcribe", "--jobs", "4", "in"], dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = {os.path.basename(r["path"]): r for r in self.rows(result.stdout.decode())}
        for container, subtype, rate, channels, name, source, target in self.TABLE:
            with self.subTest(name):
                row = rows[name]
                self.assertEqual((row["status"], row["source"], row["format"] if source != "as is" else "-"),
                                 ("ok", source, "wav" if source != "as is" else "-"), row)
                self.assertEqual(row["engine"], "8k" if target == 8000 else "16k")
                if source == "as is" and container == "mp3":
                    # Not decoded: the length of its frames, the encoder's delay and padding included, as
                    # ffprobe reads it.
                    self.assertAlmostEqual(row["audio_ms"], ffprobe_ms(os.path.join(self.tmp, "in", name)), delta=1)
                else:
                    self.assertAlmostEqual(row["audio_ms"], 1000, delta=80 if container in self.LOSSY else 1)
                digest = json.loads(row["answer"])["sha256"]
                if source == "as is":
                    self.assertEqual(digest, sha256_file(os.path.join(self.tmp, "in", name)))
                    self.assertEqual(row["format"], container)
                    continue
                got_rate, got_channels, width, samples = self.received(kept, digest)
                self.assertEqual((got_rate, got_channels, width), (target, 1, 2))
                self.assertAlmostEqual(len(samples), target, delta=0.08 * target if container in self.LOSSY else 3)
                self.assertAlmostEqual(sine_frequency(samples, target), 440, delta=4.4)  # within 1 %
                peak = max(abs(v) for v in samples[len(samples) // 4:-len(samples) // 4])
                self.assertAlmostEqual(peak / 32768, 0.5, delta=0.1 if container in self.LOSSY else 0.02)

        for name in ("loud-16k.wav", "loud-44k.wav"):
            with self.subTest(name):
                row = rows[name]
                self.assertEqual(row["status"], "ok", row)
                _, _, _, samples = self.received(kept, json.loads(row["answer"])["sha256"])
                self.assertEqual((max(samples), min(samples)), (32767, -32768))
                clipped = sum(1 for v in samples if v in (32767, -32768))
                self.assertGreater(clipped, len(samples) // 3)  # flat tops, not a wrapped saw
                self.assertLess(max(abs(a - b) for a, b in zip(samples, samples[1:])), 20000)
        for name, kind in (("cut.flac", "DecodeError: "), ("empty.wav", "EmptyAudio: "),
                           ("empty-as-is.wav", "EmptyAudio: "), ("empty.flac", "EmptyAudio: "),
                           ("zero-bytes.mp3", "EmptyAudio: the file is empty")):
            with self.subTest(name):
                self.assertEqual((rows[name]["status"], rows[name]["attempts"]), ("failed", 0))
                self.assertTrue(rows[name]["error"].startswith(kind), rows[name])
        self.assertEqual(len(server.records()), len(self.TABLE) + 2)  # the failed ones never sent
        self.assertTrue(all(r["verdict"] == "ok" for r in server.records()))

    @unittest.skipUnless(MAKE_RECORDING, "DICTRA_MAKE_RECORDING is not set")
    def test_convert_never_and_a_fixed_engine(self):
        make_recording(os.path.join(self.tmp, "cd.wav"), "wav", "s24", 44100, 2, 0.2)
        make_recording(os.path.join(self.tmp, "phone.wav"), "wav", "s16", 8000, 1, 0.2)
        server = self.server()
        never = self.dictra(["transcribe", "--convert", "never", "cd.wav", "phone.wav"], dictra_env(server.host))
        self.assertEqual(never.returncode, 1, never.stderr)
        rows = {r["path"]: r for r in self.rows(never.stdout.decode())}
        self.assertEqual(rows["cd.wav"]["error"],
                         "UnsupportedAudio: wav 44100 Hz, 2 channels, 24-bit: the service takes 16-bit mono PCM WAV "
                         "or MP3 at 8000 or 16000 Hz; use --convert auto")
        self.assertEqual((rows["phone.wav"]["status"], rows["phone.wav"]["source"]), ("ok", "as is"))
        self.assertEqual(len(server.records()), 1)

        kept = os.path.join(self.tmp, "kept")
        os.makedirs(kept)
        server = self.server(keep_audio=kept)
        forced = self.dictra(["transcribe", "--engine", "16k", "phone.wav"], dictra_env(server.host))
        self.assertEqual(forced.returncode, 0, forced.stderr)
        row = self.rows(forced.stdout.decode())[0]
        self.assertEqual((row["engine"], row["source"]), ("16k", "wav 8000 Hz 1 ch 16-bit"))
        rate, _, _, samples = read_pcm16(os.path.join(kept, json.loads(row["answer"])["sha256"]))
        self.assertEqual((rate, len(samples)), (16000, 3200))


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
