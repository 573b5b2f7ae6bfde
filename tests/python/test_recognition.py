"""Real recognition: the package against dictra-local, which hears English
speech offline. Speech comes from flite and sox; subtitles are read back by
python3-srt and python3-webvtt."""
import concurrent.futures
import io
import os
import re
import shutil
import subprocess
import sys

import pytest
import srt
import webvtt

import ombrel_dictra
from conftest import DICTRA_LOCAL, HERE, client_env

sys.path.insert(0, os.path.join(HERE, "..", "local-service"))
import dictra_local_testlib as local  # noqa: E402

pytestmark = pytest.mark.skipif(not DICTRA_LOCAL, reason="DICTRA_LOCAL_BIN is not set")

SENTENCES = ["good morning how are you today", "the weather is very nice this afternoon",
             "please call me back at seven thirty"]
EXAMPLES = os.path.join(HERE, "..", "..", "python", "examples")


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def overlap(a, b):
    return len(set(words(a)) & set(words(b)))


def best_sentence(heard):
    return max(SENTENCES, key=lambda s: overlap(s, heard))


@pytest.fixture(scope="module")
def service():
    with local.Service(workers=2) as running:
        yield running


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """Each sentence alone (16 kHz WAV), and all three in one recording with
    1.5 s of silence after each: a WAV and an M4A of it."""
    folder = tmp_path_factory.mktemp("speech")
    alone = []
    for i, sentence in enumerate(SENTENCES):
        raw, wav = str(folder / ("raw%d.wav" % i)), str(folder / ("s%d.wav" % i))
        subprocess.run(["flite", "-voice", "slt", "-t", sentence, "-o", raw], check=True, timeout=60)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", wav, "pad", "0.3", "1.5"], check=True, timeout=60)
        alone.append(wav)
    joined = str(folder / "three.wav")
    subprocess.run(["sox", *alone, joined], check=True, timeout=60)
    m4a = str(folder / "three.m4a")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", joined, "-c:a", "aac", "-b:a", "96k", m4a], check=True,
                   timeout=60)
    return {"alone": alone, "wav": joined, "m4a": m4a}


def client_of(service, **kw):
    return ombrel_dictra.Client(local.SECRET_ID, local.SECRET_KEY, host=service.host, ca_bundle=service.ca, **kw)


def run_example(name, service, cwd, *args):
    env = client_env(OMBREL_SECRET_ID=local.SECRET_ID, OMBREL_SECRET_KEY=local.SECRET_KEY,
                     OMBREL_DICTRA_HOST=service.host, OMBREL_CA_BUNDLE=service.ca)
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args], cwd=cwd, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_the_readme_examples(service, speech, tmp_path):
    shutil.copy(speech["alone"][0], tmp_path / "hello.wav")
    assert overlap(run_example("hello.py", service, tmp_path), SENTENCES[0]) >= 4
    for name in ("pool_futures.py", "asyncio_pool.py"):
        lines = run_example(name, service, tmp_path, *speech["alone"]).splitlines()
        heard = dict(line.split(" ", 1) for line in lines)
        assert set(heard) == set(speech["alone"]), lines
        for path, sentence in zip(speech["alone"], SENTENCES):
            assert best_sentence(heard[path]) == sentence, (name, lines)
    srt_path = tmp_path / "three.srt"
    text = run_example("subtitles.py", service, tmp_path, speech["m4a"], str(srt_path))
    cues = list(srt.parse(srt_path.read_text(encoding="utf-8")))
    assert cues and all(overlap(text, s) >= 3 for s in SENTENCES), text
    assert " ".join(" ".join(c.content.split("\n")) for c in cues) == text.strip()


def test_each_future_hears_its_own_sentence(service, speech):
    with ombrel_dictra.Pool(client_of(service), 3) as pool:
        futures = {pool.submit(path): sentence for path, sentence in zip(speech["alone"], SENTENCES)}
        for future in concurrent.futures.as_completed(futures, timeout=300):
            heard = future.result().raise_for_status().text()
            assert best_sentence(heard) == futures[future] and overlap(heard, futures[future]) >= 3, heard


@pytest.mark.parametrize("kind", ["wav", "m4a"])
def test_transcribe_cuts_at_the_pauses_and_the_subtitles_read_back(service, speech, kind):
    with ombrel_dictra.Pool(client_of(service), 2) as pool:
        done = ombrel_dictra.transcribe(speech[kind], pool, split="pauses", min_pause_seconds=0.8)
    done.raise_for_status()
    assert done.info.format == ("wav" if kind == "wav" else "aac")
    assert [best_sentence(s.text) for s in done.segments] == SENTENCES, done.segments
    assert all(overlap(s.text, sentence) >= 3 for s, sentence in zip(done.segments, SENTENCES))
    assert done.text == " ".join(s.text for s in done.segments)
    times = [(s.start_ms, s.end_ms) for s in done.segments]
    assert all(a < b for a, b in times) and all(e1 <= s2 for (_, e1), (s2, _) in zip(times, times[1:]))
    assert times[-1][1] <= done.audio_ms and done.attempts == 3

    wide = dict(max_line_chars=100, max_lines=1)  # one cue per segment
    cues = list(srt.parse(done.to_srt(**wide)))
    assert [(c.start.total_seconds() * 1000, c.end.total_seconds() * 1000) for c in cues] == [
        (float(a), float(b)) for a, b in times]
    assert [c.content for c in cues] == [s.text for s in done.segments]
    captions = webvtt.read_buffer(io.StringIO(done.to_webvtt(**wide))).captions
    assert [(round(c.start_in_seconds * 1000), round(c.end_in_seconds * 1000)) for c in captions] == times
    assert [c.text for c in captions] == [s.text for s in done.segments]
