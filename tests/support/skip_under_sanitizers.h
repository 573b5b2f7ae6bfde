// For tests that measure the process's own memory: under a sanitizer the
// figures are its shadow memory and quarantine, not the program's.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OMBREL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OMBREL_UNDER_SANITIZER 1
#endif
#endif

#ifdef OMBREL_UNDER_SANITIZER
#define OMBREL_SKIP_UNDER_SANITIZERS() \
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are not the program's"
#else
#define OMBREL_SKIP_UNDER_SANITIZERS() (void)0
#endif
