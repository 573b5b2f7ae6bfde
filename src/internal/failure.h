// A failed step, as a value: its kind, the exact text the printing calls
// write for it, and a detail for people. Inner steps return these; only the
// public edge (SendVoiceData, the setters) turns them into printed text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "OmbrelDictraApi.h"

namespace ombrel_dictra {
namespace internal {

struct Failure {
    OmbrelDictraStatus status = OmbrelDictraStatus::InternalError;
    std::string text;    // printed as is, line break included where it has one
    std::string detail;  // what failed and why, for people
};

// Empty when the step succeeded.
using MaybeFailure = std::optional<Failure>;

inline Failure make_failure(OmbrelDictraStatus status, std::string text, std::string detail = {}) {
    return Failure{status, std::move(text), std::move(detail)};
}

}  // namespace internal
}  // namespace ombrel_dictra
