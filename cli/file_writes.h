// The two small pieces every file dictra writes shares: writing a text
// whole, and saying why a step on a file failed.
#pragma once

#include <string>
#include <string_view>

namespace dictra_cli {

// Writes all of text to fd, again after a signal; false on an error (errno
// says which).
bool write_whole(int fd, std::string_view text);

// "cannot create PATH: No space left on device", from errno.
std::string file_error(const std::string& what, const std::string& path);

}  // namespace dictra_cli
