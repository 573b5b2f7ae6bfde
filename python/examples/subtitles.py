import sys

import ombrel_dictra

with ombrel_dictra.Pool(ombrel_dictra.Client.from_env(), 4) as pool:
    transcription = ombrel_dictra.transcribe(sys.argv[1], pool)  # any length, any everyday format
transcription.raise_for_status()
with open(sys.argv[2], "w", encoding="utf-8") as srt_file:
    srt_file.write(transcription.to_srt())
print(transcription.text)
