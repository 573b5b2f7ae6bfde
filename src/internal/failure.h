// A failed step, as a value: its kind, its message and a detail for people.
// Inner steps return these; only the public edge (SendVoiceData, the
// setters) turns them into printed text, adding the line break there.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ombrel_dictra/status.h"

namespace ombrel_dictra {
namespace internal {

// Whether a message is printed with a line break after it. Nearly all are;
// the designed "fileURI cannot empty!" and SetOmbrelConfig's refusals are not.
enum class LineEnd { Break, None };

// A message as it is printed: with its line break when it has one.
inline std::string as_printed(const std::string& text, LineEnd ending) {
    return ending == LineEnd::Break ? text + "\n" : text;
}

struct Failure {
    OmbrelDictraStatus status = OmbrelDictraStatus::InternalError;
    std::string text;    // the message, without a line break
    std::string detail;  // what failed and why, for people
    LineEnd ending = LineEnd::Break;

    // Exactly what the printing calls write for it.
    std::string printed() const { return as_printed(text, ending); }
};

// Empty means success. Name a held one for the failure (`if (MaybeFailure
// failed = step())`), so that testing it reads as asking whether it failed.
using MaybeFailure = std::optional<Failure>;

inline Failure make_failure(OmbrelDictraStatus status, std::string text, std::string detail = {},
                            LineEnd ending = LineEnd::Break) {
    return Failure{status, std::move(text), std::move(detail), ending};
}

}  // namespace internal
}  // namespace ombrel_dictra
