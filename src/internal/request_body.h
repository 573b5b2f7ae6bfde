// The parameters of a submission, and the complete signed body of a
// URL-mode one in memory (a recording's body streams: streamed_body.h).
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

// The body of a finished parameter map: the pairs in order, then
// "&Signature=" and the HMAC-SHA1 of the sign string under secret_key.
// Fails with kUnsignedText (InternalError), body empty, when the sign
// string is too long for the HMAC.
MaybeFailure sign_into_body(ParamMap params, const std::string& host, const std::string& secret_key, std::string& body);

// The whole body of one URL-mode submission (config.SourceType "0"): the
// parameter map from the configuration, the URL, the clock value and the
// audio key, signed. The failures are check_file_uri's and sign_into_body's.
MaybeFailure make_url_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& url,
                           std::int64_t timestamp, const std::string& usrAudioKey, std::string& body);

}  // namespace internal
}  // namespace ombrel_dictra
