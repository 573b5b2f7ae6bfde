// A piece of a long recording and what became of it: its times in the
// recording's own timeline and its text. Part of the audio component
// (OmbrelDictra::audio); the splitter makes them, the subtitle writer and the
// segment table read them.
#pragma once

#include <string>

namespace ombrel_dictra {
namespace audio {

struct Segment {
    long long start_ms = 0;  // from the recording's start
    long long end_ms = 0;
    std::string text;   // UTF-8, as recognised
    bool ok = true;     // "ok" / "failed"
    std::string error;  // "<kind>: <message>" when failed
    int attempts = 0;
    bool forced = false;  // cut at the longest length allowed, not at a pause
};

}  // namespace audio
}  // namespace ombrel_dictra
