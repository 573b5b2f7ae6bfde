// The parameters of a submission and its complete signed body in memory:
// what URL mode sends, and the oracle the streamed body is tested against.
#pragma once

#include <cstdint>
#include <string>

#include "internal/failure.h"
#include "internal/signing.h"
#include "ombrel_dictra/config.h"

namespace ombrel_dictra {
namespace internal {

// The parameters every request carries, from the configuration, the clock
// and the audio key: all but DataLen/Data or Url. SourceType as given.
ParamMap common_params(const OmbrelDictraConfig& config, const std::string& source_type, std::int64_t timestamp,
                       const std::string& usrAudioKey);

// "fileURI cannot empty!" (InvalidArgument) for an empty path or URL: the
// one check both bodies make before anything else.
MaybeFailure check_file_uri(const std::string& fileURI);

// The whole body of one submission: the parameter map from the
// configuration, the recording (file mode) or URL, the clock value and the
// audio key; the sign string; the signature; "&Signature=" last. The
// failures are check_file_uri's, read_recording's, and kUnsignedText
// (InternalError). With audio set, file mode sends those bytes and fileURI
// is not read.
MaybeFailure make_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                               std::int64_t timestamp, const std::string& usrAudioKey, std::string& body,
                               const std::string* audio = nullptr);

}  // namespace internal
}  // namespace ombrel_dictra
