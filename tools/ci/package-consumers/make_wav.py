#!/usr/bin/env python3
"""make_wav.py PATH: writes a one-second 8 kHz mono 16-bit WAV (a tone), the
demo's format, for the consumers to send."""
import math
import struct
import sys
import wave

with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(8000)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i / 8.0))) for i in range(8000)))
