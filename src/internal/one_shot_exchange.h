// The transport's free functions: libcurl's body sink, and one exchange on a
// connection of its own.
#pragma once

#include <cstddef>
#include <string>

#include "internal/connection.h"

namespace ombrel_dictra {
namespace internal {

// libcurl's body sink: appends size * count bytes to the std::string at stream.
std::size_t write_data(void* buffer, std::size_t size, std::size_t count, void* stream);

// One exchange on a connection of its own: posts data to
// https://settings.host with the two headers, verified TLS and a
// whole-exchange limit of timeout seconds (settings.timeout is ignored);
// appends the answer's body to rsp_str. 0 when an answer arrived (any HTTP
// status), -1 after printing "curl_easy_perform() failed:" + libcurl's text
// + line break to standard output.
int http_curl_exec(const std::string& data, std::string& rsp_str, int timeout, const TransportSettings& settings);

}  // namespace internal
}  // namespace ombrel_dictra
