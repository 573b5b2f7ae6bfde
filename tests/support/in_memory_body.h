// The complete signed body of one submission built in memory, file and
// audio modes included: the oracle the library's streamed body is tested
// (and benchmarked) against. The library itself builds only URL-mode
// bodies in memory (make_url_body); this adds the recording as one base64
// text, after reading its file whole.
#pragma once

#include <cstdint>
#include <string>

#include "OmbrelDictraApi.h"
#include "internal/failure.h"

namespace ombrel_test {

using ombrel_dictra::internal::MaybeFailure;

// Reads a whole regular file into data, or fails (FileError unless noted) with:
//   "the file cannot open!", "the file is not a regular file!",
//   "the file is too large!", "the file cannot be read whole!",
//   "the file changed while it was read!",
//   "not enough memory for the file!" (InternalError)
// The first three are the library's open_recording's.
MaybeFailure read_recording(const std::string& path, std::string& data);

// The whole body of one submission: the parameter map from the
// configuration, the recording (file mode, config.SourceType not "0") or URL,
// the clock value and the audio key; the sign string; the signature;
// "&Signature=" last. The failures are check_file_uri's, read_recording's,
// and kUnsignedText (InternalError). With audio set, file mode sends those
// bytes and fileURI is not read.
MaybeFailure make_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                               std::int64_t timestamp, const std::string& usrAudioKey, std::string& body,
                               const std::string* audio = nullptr);

}  // namespace ombrel_test
