// The client's internal seams: signing, request building, the transport and
// the audio key. Tests, benchmarks and fuzz targets call these directly; they
// are not part of the installed interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <sys/stat.h>

#include "OmbrelDictraApi.h"
#include "internal/connection.h"
#include "internal/failure.h"

namespace ombrel_dictra {
namespace internal {

// Request parameters in ascending byte-wise key order (std::string compares
// as unsigned char), each key once.
using ParamMap = std::map<std::string, std::string>;

// Renders "POST" + host + "/?" + key=value&... (values raw) and appends the
// same pairs with percent-encoded values to body. The map is taken by value
// so that callers can move a large map in; its values are released as they
// are consumed.
std::string formatSignString(ParamMap mapReq, std::string& body, const std::string& host);

// base64 of HMAC-SHA1(secretKey, signstr): 28 characters. Empty when the
// sign string is too long for the HMAC's length type.
std::string Sign(const std::string& signstr, const std::string& secretKey);

// libcurl's body sink: appends size * count bytes to the std::string at stream.
std::size_t write_data(void* buffer, std::size_t size, std::size_t count, void* stream);

// Writes len random characters from A-Z, a-z, 0-9 and a NUL to str (len + 1
// bytes). Draws come from OpenSSL's generator, so it is thread-safe and never
// touches rand()/srand(). Returns str, or nullptr when no randomness could be
// had (str then holds only a NUL).
char* rand_str(char* str, int len);

// The largest recording a submission carries: its base64 text and the sign
// string around it must fit the 32-bit lengths of the encoder and the HMAC.
constexpr std::uint64_t kMaxRecordingBytes = 3ull * ((0xFFFFFFFFull - 65536ull) / 4ull);

// Reads a whole regular file into data, or fails (FileError unless noted) with:
//   "the file cannot open!\n", "the file is not a regular file!\n",
//   "the file is too large!\n", "the file cannot be read whole!\n",
//   "the file changed while it was read!\n",
//   "not enough memory for the file!\n" (InternalError)
// The path is opened without blocking (a FIFO is refused, not waited on) and
// must name a regular file; a path with a NUL byte cannot be opened.
MaybeFailure read_recording(const std::string& path, std::string& data);

// The failures of reading a recording: FileError with text, and the path
// and why in the detail; system_reason() is strerror(errno).
Failure file_failure(const char* text, const std::string& path, const std::string& why);
std::string system_reason();

// "fileURI cannot empty!" (InvalidArgument), whoever finds it first.
Failure empty_file_uri();

// pread(2) from offset until n bytes arrived, end of file, or an error;
// the count, or -1 on error.
long long pread_fully(int fd, void* out, std::size_t n, std::uint64_t offset);

class UniqueFd;
// read_recording's first steps: opens path and checks that it names a
// regular file within kMaxRecordingBytes; st is its status then.
MaybeFailure open_recording(const std::string& path, UniqueFd& file, struct stat& st);

// The parameters every request carries, from the configuration, the clock
// and the audio key: all but DataLen/Data or Url. SourceType as given.
ParamMap common_params(const OmbrelDictraConfig& config, const std::string& source_type, std::int64_t timestamp,
                       const std::string& usrAudioKey);

// Everything a submission does before the transport: the parameter map from
// the configuration, the recording (file mode) or URL, the clock value and
// the audio key; the sign string; the signature; the finished body with
// "&Signature=" last. The failures are an empty fileURI ("fileURI cannot
// empty!", InvalidArgument), read_recording's, and "the request cannot be
// signed!\n" (InternalError). With audio set, file mode sends those bytes
// and fileURI is not read.
MaybeFailure make_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                               std::int64_t timestamp, const std::string& usrAudioKey, std::string& body,
                               const std::string* audio = nullptr);

// make_request_body as 0 or -1, printing nothing.
int build_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                       std::int64_t timestamp, const std::string& usrAudioKey, std::string& body);

}  // namespace internal
}  // namespace ombrel_dictra
