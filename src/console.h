// The client's default message sink: standard output, flushed at once so
// that each message stays in order with whatever the caller prints around it.
#pragma once

#include <iostream>
#include <string>

namespace ombrel_dictra {
namespace internal {

inline void print_to_stdout(const std::string& message) { std::cout << message << std::flush; }

}  // namespace internal
}  // namespace ombrel_dictra
