"""The audio component's writers, transcribe()'s arguments and the AudioInfo
it gives. What the writers make is read back by parsers of their own
(python3-srt, python3-webvtt, the csv module), and AudioInfo is checked
against ffprobe, never against this package."""
import csv
import datetime
import io
import json
import os
import struct
import subprocess

import pytest
import srt
import webvtt

import ombrel_dictra
from ombrel_dictra import Segment
from conftest import make_client


def ms(delta):
    return delta // datetime.timedelta(milliseconds=1)


SEGMENTS = [
    Segment(0, 1500, "good morning how are you today"),
    Segment(1500, 2400, "ignored", ok=False, error="Timeout: no answer"),
    Segment(2400, 3000, ""),
    Segment(3000, 4200, "fish & <chips> --> now"),
    Segment(5000, 9000, " ".join(["word%02d" % i for i in range(30)])),
]


class TestSubtitles:
    def test_srt_as_a_parser_reads_it(self):
        cues = list(srt.parse(ombrel_dictra.srt(SEGMENTS)))
        assert [c.index for c in cues] == list(range(1, len(cues) + 1))
        assert (ms(cues[0].start), ms(cues[0].end), cues[0].content) == (0, 1500, "good morning how are you today")
        # The failed segment and the one without text give no cue.
        assert (ms(cues[1].start), ms(cues[1].end)) == (3000, 4200)
        assert "-->" not in cues[1].content and "fish & <chips>" in cues[1].content
        # The long text: several cues of at most two lines of 42, in its own span, in order.
        long = cues[2:]
        assert len(long) > 1
        assert ms(long[0].start) == 5000 and ms(long[-1].end) == 9000
        assert all(ms(a.end) <= ms(b.start) for a, b in zip(long, long[1:]))
        assert all(len(line) <= 42 for c in long for line in c.content.split("\n"))
        assert all(len(c.content.split("\n")) <= 2 for c in long)
        assert " ".join(" ".join(c.content.split("\n")) for c in long) == SEGMENTS[4].text

    def test_webvtt_as_a_parser_reads_it(self):
        text = ombrel_dictra.webvtt(SEGMENTS, max_line_chars=80, max_lines=3)
        assert text.startswith("WEBVTT\n\n")
        cues = webvtt.read_buffer(io.StringIO(text)).captions
        assert [(round(c.start_in_seconds * 1000), round(c.end_in_seconds * 1000)) for c in cues] == [
            (0, 1500), (3000, 4200), (5000, 9000)]
        assert cues[1].raw_text == "fish &amp; &lt;chips&gt; --&gt; now"

    def test_the_writer_one_segment_at_a_time_gives_the_whole_file(self):
        for name, whole in (("srt", ombrel_dictra.srt), ("vtt", ombrel_dictra.webvtt)):
            writer = ombrel_dictra.SubtitleWriter(name, max_line_chars=30)
            text = writer.header() + "".join(writer.add(s) for s in SEGMENTS)
            assert text == whole(SEGMENTS, max_line_chars=30)

    @pytest.mark.parametrize("call, error", [
        (lambda: ombrel_dictra.SubtitleWriter("ass"), ValueError),
        (lambda: ombrel_dictra.srt(SEGMENTS, max_line_chars=0), ValueError),
        (lambda: ombrel_dictra.webvtt(SEGMENTS, max_lines=-1), ValueError),
        (lambda: ombrel_dictra.srt(["not a segment"]), TypeError),
        (lambda: ombrel_dictra.srt(None), TypeError),
    ])
    def test_bad_arguments(self, call, error):
        with pytest.raises(error):
            call()

    def test_the_segment_table_as_the_csv_module_reads_it(self):
        table = ombrel_dictra.segment_table(SEGMENTS[:2], b"in/caf\xe9.wav")
        # The path stays the file's own bytes, which need not be UTF-8.
        assert table.split(b"\r\n")[1].startswith(b"in/caf\xe9.wav,0,1500,")
        rows = list(csv.reader(io.StringIO(table.decode("utf-8", "surrogateescape"), newline="")))
        assert rows[0] == ["path", "start_ms", "end_ms", "text", "status", "error", "attempts", "forced"]
        assert rows[1][1:] == ["0", "1500", "good morning how are you today", "ok", "", "0", "false"]
        assert rows[2][4:6] == ["failed", "Timeout: no answer"]
        assert table.endswith(b"\r\n") and len(rows) == 3


class TestTranscribeArguments:
    @pytest.mark.parametrize("kwargs, error", [
        (dict(split="never"), ValueError),
        (dict(split="sometimes"), ValueError),
        (dict(rate=11025), ValueError),
        (dict(text_pointer="result"), ValueError),
        (dict(error_pointer="/~9"), ValueError),
        (dict(max_piece_seconds=0.5), ValueError),
        (dict(max_piece_seconds=-3), ValueError),
        (dict(min_pause_seconds=float("nan")), ValueError),
        (dict(padding_seconds="0.2"), TypeError),
        (dict(ahead=-1), ValueError),
        (dict(path=42), TypeError),
        (dict(path="a\0b"), ValueError),
    ])
    def test_refused_before_anything_is_read(self, server, kwargs, error):
        path = kwargs.pop("path", "never-read.wav")
        with ombrel_dictra.Pool(make_client(server), 1) as pool:
            with pytest.raises(error):
                ombrel_dictra.transcribe(path, pool, **kwargs)
        assert server.requests() == []

    def test_a_pool_is_needed(self, server):
        with pytest.raises(TypeError, match="Pool"):
            ombrel_dictra.transcribe("x.wav", make_client(server))

    @pytest.mark.parametrize("make, kind", [
        (lambda d: os.path.join(d, "missing.wav"), "FileError"),
        (lambda d: d, "FileError"),
        (lambda d: _write(os.path.join(d, "notes.wav"), b"these are not sounds\n" * 50), "NotAudio"),
        (lambda d: _write(os.path.join(d, "empty.wav"), b""), "EmptyAudio"),
    ])
    def test_a_recording_that_cannot_be_read_is_a_failed_transcription(self, server, tmp_path, make, kind):
        with ombrel_dictra.Pool(make_client(server), 1) as pool:
            done = ombrel_dictra.transcribe(make(str(tmp_path)), pool)
        assert not done.ok and not done.opened and done.info is None
        assert done.failure_kind == kind and done.error.startswith(kind + ": ")
        assert done.segments == [] and done.text == ""
        with pytest.raises(ombrel_dictra.TranscriptionError) as raised:
            done.raise_for_status()
        assert raised.value.transcription is done
        assert server.requests() == []

    def test_a_shut_down_pool_refuses(self, server):
        pool = ombrel_dictra.Pool(make_client(server), 1)
        pool.shutdown()
        with pytest.raises(RuntimeError, match="shut down"):
            ombrel_dictra.transcribe("x.wav", pool)


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def _ffprobe(path):
    """The container and first stream as ffprobe reads them: an oracle of its own for AudioInfo."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                          "format=format_name,duration:stream=codec_name,codec_tag,bits_per_sample,bits_per_raw_sample,"
                          "sample_rate,channels", path], check=True, capture_output=True, timeout=60).stdout
    probed = json.loads(out)
    return probed["format"], probed["streams"][0]


def _riff_format_tag(path):
    """The fmt chunk's format tag, read from the file's chunks (ffprobe gives an extensible file's sub-format)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at = 12
    while data[at:at + 4] != b"fmt ":
        at += 8 + struct.unpack_from("<I", data, at + 4)[0]
    return struct.unpack_from("<H", data, at + 8)[0]


class TestAudioInfo:
    # (file name, ffmpeg's output options, lossless): every field of AudioInfo against ffprobe.
    @pytest.mark.parametrize("name, options, lossless", [
        ("mono16.wav", ["-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"], True),
        ("float.wav", ["-ar", "48000", "-ac", "2", "-c:a", "pcm_f32le"], True),
        ("extensible.wav", ["-ar", "44100", "-ac", "4", "-c:a", "pcm_s24le"], True),
        ("deep.flac", ["-ar", "44100", "-ac", "2", "-c:a", "flac", "-sample_fmt", "s32"], True),
        ("talk.mp3", ["-ar", "22050", "-ac", "1", "-c:a", "libmp3lame"], False),
        ("memo.ogg", ["-ar", "48000", "-ac", "2", "-c:a", "libopus"], False),
    ])
    def test_every_field_as_ffprobe_reads_the_file(self, server, tmp_path, name, options, lossless):
        path = str(tmp_path / name)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=1.5:a=0.05:r=48000"] + options +
                       [path], check=True, timeout=60)
        container, stream = _ffprobe(path)
        with ombrel_dictra.Pool(make_client(server), 1) as pool:
            info = ombrel_dictra.transcribe(path, pool).info
        assert info is not None
        assert (info.container, info.codec) == (container["format_name"], stream["codec_name"])
        assert (info.rate, info.channels) == (int(stream["sample_rate"]), stream["channels"])
        bits = int(stream.get("bits_per_raw_sample") or stream.get("bits_per_sample") or 0)
        assert info.bits == (bits if lossless else 0) and (info.bits > 0) == lossless
        assert info.riff_format_tag == (_riff_format_tag(path) if name.endswith(".wav") else 0)
        assert abs(info.duration_ms - float(container["duration"]) * 1000) <= 30
        assert str(info.rate) in info.describe and repr(info) == "<AudioInfo %s>" % info.describe
        with pytest.raises(AttributeError):
            info.codec = "pcm_s16le"
