// A recording of any length through a pool: decoded, split at pauses, each
// piece sent as soon as it is ready (its own retries, the pool's
// connections), the answers stitched into one transcript with times. Part
// of the audio component (OmbrelDictra::audio).
//
//   OmbrelDictraPool pool(client, 8);
//   ombrel_dictra::audio::TranscribeOptions options;
//   auto done = ombrel_dictra::audio::transcribe("meeting.m4a", pool, client.qconfig, options);
//   if (!done.opened) ...done.failure...;  for (auto& s : done.transcript.segments) ...
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "ombrel_dictra/answer_fields.h"
#include "ombrel_dictra/audio_decoder.h"
#include "ombrel_dictra/config.h"
#include "ombrel_dictra/pause_splitter.h"
#include "ombrel_dictra/pool.h"
#include "ombrel_dictra/transcript.h"
#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

struct TranscribeOptions {
    SplitSettings split;    // Auto or Pauses (Never sends nothing: use the client's Submit)
    unsigned rate = 0;      // 8000 or 16000; 0: 8000 for sources at 8000 Hz and below, else 16000
    AnswerFields fields;    // where the text and the refusal reason are in an answer
    std::size_t ahead = 0;  // pieces decoded and not yet answered at most; 0: the pool's connections + 1
    // Set from another thread to stop: no further piece is sent, those sent
    // are waited for. May be null.
    const std::atomic<bool>* stop = nullptr;
};

struct TranscribeResult {
    AudioInfo info;
    long long audio_ms = 0;  // decoded
    // Set when the recording could not be opened, or decoding failed part
    // way (the pieces before it are in the transcript, which is then not ok).
    AudioError failure;
    bool opened = false;   // false: failure says why nothing was read
    bool stopped = false;  // options.stop ended it early
    Transcript transcript;
};

// Sends each piece with config's credentials as a WAV of the piece's rate
// (engine "8k" or "16k" by that rate, source "1", format "wav"), whatever
// config says of those three. Blocks until every piece sent is answered.
// Thread safety: as the pool's: several recordings may be transcribed on
// one pool at once from different threads. Nothing throws or prints.
OMBREL_DICTRA_API TranscribeResult transcribe(const std::string& path, OmbrelDictraPool& pool,
                                              const OmbrelDictraConfig& config, const TranscribeOptions& options);

}  // namespace audio
}  // namespace ombrel_dictra
