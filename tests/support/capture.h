// What this process writes to its standard output and error while a function
// runs: the file descriptors themselves are redirected, so C stdio, C++
// streams and plain write(2) are all caught.
#pragma once

#include <functional>
#include <string>

namespace ombrel_test {

std::string capture_stdout(const std::function<void()>& fn);

struct Captured {
    std::string out;
    std::string err;
};
Captured capture_output(const std::function<void()>& fn);

}  // namespace ombrel_test
