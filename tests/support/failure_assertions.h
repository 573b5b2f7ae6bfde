// Assertions on the library's MaybeFailure, which is empty when the step
// succeeded: ASSERT_SUCCEEDS(body.prepare(...)) says what it checks, where
// ASSERT_FALSE would read backwards, and each prints the failure it got.
// Header only; for the suites that link the client.
//
//   EXPECT_SUCCEEDS(expr) / ASSERT_SUCCEEDS(expr): expr holds no failure.
//   EXPECT_FAILS_WITH(expr, status, printed) / ASSERT_FAILS_WITH(...): expr
//   holds a failure of that kind whose printed text (with its line break,
//   if any) is exactly printed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/failure.h"
#include "ombrel_dictra/status.h"

namespace ombrel_test {

inline std::string describe_failure(const ombrel_dictra::internal::Failure& failure) {
    return std::string(OmbrelDictraStatusName(failure.status)) + " " + ::testing::PrintToString(failure.printed()) +
           " (" + failure.detail + ")";
}

inline ::testing::AssertionResult succeeds(const char* expr_text,
                                           const ombrel_dictra::internal::MaybeFailure& failure) {
    if (!failure) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr_text << " failed: " << describe_failure(*failure);
}

inline ::testing::AssertionResult fails_with(const char* expr_text, const char*, const char*,
                                             const ombrel_dictra::internal::MaybeFailure& failure,
                                             OmbrelDictraStatus status, const std::string& printed) {
    const std::string wanted = std::string(OmbrelDictraStatusName(status)) + " " + ::testing::PrintToString(printed);
    if (!failure) return ::testing::AssertionFailure() << expr_text << " succeeded; expected " << wanted;
    if (failure->status == status && failure->printed() == printed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr_text << " failed with " << describe_failure(*failure) << "; expected "
                                         << wanted;
}

}  // namespace ombrel_test

#define EXPECT_SUCCEEDS(expr) EXPECT_PRED_FORMAT1(::ombrel_test::succeeds, expr)
#define ASSERT_SUCCEEDS(expr) ASSERT_PRED_FORMAT1(::ombrel_test::succeeds, expr)
#define EXPECT_FAILS_WITH(expr, status, printed) EXPECT_PRED_FORMAT3(::ombrel_test::fails_with, expr, status, printed)
#define ASSERT_FAILS_WITH(expr, status, printed) ASSERT_PRED_FORMAT3(::ombrel_test::fails_with, expr, status, printed)
