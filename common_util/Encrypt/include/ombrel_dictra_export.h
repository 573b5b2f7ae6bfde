// Marks the symbols that make up the installed libraries' public interface.
// Shared builds compile with -fvisibility=hidden, so only marked functions and
// classes are exported; static builds are unaffected.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define OMBREL_DICTRA_API __attribute__((visibility("default")))
// For a class nested in an exported one that is the library's own (a
// private Impl): it would take the exported class's visibility otherwise.
#define OMBREL_DICTRA_LOCAL __attribute__((visibility("hidden")))
#else
#define OMBREL_DICTRA_API
#define OMBREL_DICTRA_LOCAL
#endif
