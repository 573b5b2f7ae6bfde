"""OmbrelDictra for Python: the C++ library's client, pool and audio
component, on its own transport (kept connections, streamed bodies,
retries, cancel, the answer limit).

    import ombrel_dictra
    client = ombrel_dictra.Client.from_env()
    outcome = client.submit("hello.wav")
    print(outcome.raise_for_status().text())

Client sends one recording at a time; Pool many at once, as
concurrent.futures futures (and awaitables, with submit_async);
transcribe() sends a recording of any length in pieces cut at pauses and
stitches the answers; srt(), webvtt() and SubtitleWriter write subtitles as
dictra does. Every blocking call releases the interpreter lock; Ctrl-C
cancels it and raises KeyboardInterrupt.

The pool and the audio component (transcribe, Segment, Transcription, the
writers) are loaded at their first use, the latter with FFmpeg's libraries.
"""
import atexit
import importlib

from ._errors import DictraError, SubmissionError, TranscriptionError
from . import _native
from ._native import Client, Outcome, RetryEvent, Timings

# Not typing's own: importing typing costs more than the rest of the package.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    import os
    from typing import Union

    from ._status import Status

    from ._audio import AudioInfo, Segment, SubtitleWriter, Transcription, segment_table, srt, webvtt
    from ._pool import Pool, SubmissionFuture

__version__ = _native.__version__

__all__ = ["AudioInfo", "Client", "DictraError", "Outcome", "Pool", "RetryEvent", "Segment", "Status",
           "SubmissionError", "SubmissionFuture", "SubtitleWriter", "Timings", "Transcription",
           "TranscriptionError", "segment_table", "srt", "transcribe", "webvtt"]

# Loaded at their first use, so that a program that only submits pays for
# none: the pool (concurrent.futures, logging), the audio component
# (FFmpeg's libraries) and Status (enum).
_LATER = {"Pool": "._pool", "SubmissionFuture": "._pool", "Status": "._status"}
_LATER.update((name, "._audio") for name in (
    "AudioInfo", "Segment", "SubtitleWriter", "Transcription", "segment_table", "srt", "webvtt"))


def __getattr__(name):
    if name in _LATER:
        value = getattr(importlib.import_module(_LATER[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_LATER))


def transcribe(path: "Union[str, bytes, os.PathLike]", pool: "Pool", *, split: str = "auto",
               max_piece_seconds: "Union[float, datetime.timedelta]" = 30.0,
               min_pause_seconds: "Union[float, datetime.timedelta]" = 0.5,
               padding_seconds: "Union[float, datetime.timedelta]" = 0.2, rate: int = 0,
               text_pointer: str = "/result", error_pointer: str = "/error", ahead: int = 0) -> "Transcription":
    """A recording of any length (WAV, FLAC, MP3, Ogg, Opus, AAC/M4A, WMA, the
    sound of a video) through a Pool: decoded, cut at pauses into pieces of
    at most max_piece_seconds (split="auto", or "pauses" to cut at every
    pause of min_pause_seconds or more), each piece sent as a WAV of `rate`
    Hz (0: 8000 for sources at 8000 Hz and below, else 16000) with the
    pool's credentials and its own retries, as soon as it is ready, and the
    answers stitched into one Transcription with a Segment per piece.
    text_pointer and error_pointer say where the answer holds the text and a
    refusal's reason; at most `ahead` pieces (0: connections + 1) are
    decoded and not yet answered. A recording that cannot be read is a
    Transcription that is not ok, not an exception; Ctrl-C stops it and
    raises KeyboardInterrupt.
    """
    from ._pool import Pool
    if not isinstance(pool, Pool):
        raise TypeError("transcribe() takes a Pool, not %s" % type(pool).__name__)
    audio = importlib.import_module("._audio", __name__)
    return audio._transcribe(path, pool._core, split=split, max_piece_seconds=max_piece_seconds,
                             min_pause_seconds=min_pause_seconds, padding_seconds=padding_seconds, rate=rate,
                             text_pointer=text_pointer, error_pointer=error_pointer, ahead=ahead)


# Before the interpreter stops: the pools' threads must not wait for its lock then.
atexit.register(_native._shutdown_every_pool)
