// Every message of the client goes to standard output, flushed at once so
// that it stays in order with whatever the caller prints around it.
#pragma once

#include <iostream>
#include <string>

namespace ombrel_dictra {
namespace internal {

inline void say(const std::string& message) { std::cout << message << std::flush; }

}  // namespace internal
}  // namespace ombrel_dictra
