// libcurl's body sink for an answer collected into a string.
#pragma once

#include <cstddef>

namespace ombrel_dictra {
namespace internal {

// Appends size * count bytes to the std::string at stream; 0 (libcurl's
// write error) when there is no memory for them.
std::size_t write_data(void* buffer, std::size_t size, std::size_t count, void* stream);

}  // namespace internal
}  // namespace ombrel_dictra
