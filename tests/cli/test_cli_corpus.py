"""dictra over a corpus of about a hundred nested recordings: one row each, each
with its own answer, and rows that Python's csv module reads back."""

import csv
import json
import os
import sys
import unittest
import urllib.parse

from cli_support import COLUMNS, DICTRA, DictraCase, PKI, dictra_env, make_corpus, sha256_file, write_wav


class CorpusTest(DictraCase):
    """~100 recordings in nested folders with --jobs 8: one row each, each its own answer."""

    def test_every_recording_gets_its_own_answer(self):
        corpus = os.path.join(self.tmp, "corpus")
        expected = make_corpus(corpus, wav8=40, wav16=40, mp3_8=8, mp3_16=8)
        with open(os.path.join(corpus, "set1", "notes.txt"), "w") as f:
            f.write("not a recording\n")
        fake = os.path.join(corpus, "set2", "fake.wav")
        with open(fake, "w") as f:
            f.write("plain text behind a .wav name\n")
        disguised = os.path.join(corpus, "set0", "wav-named.mp3")  # a WAV by its bytes
        write_wav(disguised, 8000, 0.05, 999)
        expected[disguised] = ("8k", "wav", sha256_file(disguised))
        url = "https://media.invalid/calls/Greeting.MP3?take=2"

        server = self.server()
        result = self.dictra(["transcribe", "--jobs", "8", "corpus", "-"], dictra_env(server.host),
                             stdin=(url + "\n").encode())
        self.assertEqual(result.returncode, 1, result.stderr)  # fake.wav failed
        rows = {row["path"]: row for row in self.rows(result.stdout.decode())}
        relative = {os.path.relpath(p, self.tmp): v for p, v in expected.items()}
        self.assertEqual(set(rows), set(relative) | {"corpus/set2/fake.wav", url})
        self.assertEqual(len(result.stdout.decode().splitlines()), len(rows))  # one row each, no repeats

        for path, (engine, fmt, digest) in relative.items():
            row = rows[path]
            self.assertEqual((row["status"], row["http_status"], row["error"], row["attempts"]),
                             ("ok", 200, "", 1), path)
            answer = json.loads(row["answer"])
            self.assertEqual((answer["verdict"], answer["sha256"], answer["engine"], answer["format"],
                              answer["source"]), ("ok", digest, engine, fmt, "1"), path)
        fake_row = rows["corpus/set2/fake.wav"]
        self.assertEqual((fake_row["status"], fake_row["attempts"], fake_row["error"]),
                         ("failed", 0, "NotAudio: not a recording dictra can read: unknown format"))
        url_answer = json.loads(rows[url]["answer"])
        self.assertEqual((url_answer["source"], url_answer["url"], url_answer["engine"], url_answer["format"]),
                         ("0", urllib.parse.quote(url, safe=""), "16k", "mp3"))  # Url goes encoded once

        records = server.records()
        self.assertEqual(len(records), len(relative) + 1)  # fake.wav never sent
        self.assertLessEqual(len({r["conn"] for r in records}), 8)  # each worker keeps its connection
        self.assertEqual(self.summary(result.stderr), (len(rows), len(rows) - 1, 1, 0))

    def test_csv_rows_read_back_with_pythons_csv_module(self):
        corpus = os.path.join(self.tmp, "corpus")
        expected = make_corpus(corpus, wav8=3, wav16=3)
        server = self.server()
        out = os.path.join(self.tmp, "rows.csv")
        result = self.dictra(["transcribe", "--format", "csv", "-o", out, "corpus", "corpus/none.wav"],
                             dictra_env(server.host))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, b"")
        with open(out, newline="", encoding="utf-8") as f:
            table = list(csv.reader(f, strict=True))
        self.assertEqual(table[0], COLUMNS)
        rows = {r[0]: r for r in table[1:]}
        self.assertEqual(len(rows), len(table) - 1)
        for path, (_, _, digest) in expected.items():
            row = rows[os.path.relpath(path, self.tmp)]
            self.assertEqual(row[1:3], ["ok", "200"])
            self.assertEqual(json.loads(row[3])["sha256"], digest)  # quotes inside the JSON survive
        missing = rows["corpus/none.wav"]
        self.assertEqual(missing[1], "failed")
        self.assertTrue(missing[4].startswith("FileError: "), missing)


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
