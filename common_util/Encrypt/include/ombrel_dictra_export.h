// Marks the symbols that make up the installed libraries' public interface.
// Shared builds compile with -fvisibility=hidden, so only marked functions and
// classes are exported; static builds are unaffected.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define OMBREL_DICTRA_API __attribute__((visibility("default")))
#else
#define OMBREL_DICTRA_API
#endif
