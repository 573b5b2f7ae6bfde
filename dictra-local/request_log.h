// The service's one log line per answered request, on standard error:
//   dictra-local: ID STATUS OUTCOME audio=MSms|- took=MSms METHOD PATH
// Nothing of the request's body or credentials goes into it.
#pragma once

#include <chrono>
#include <string>

#include "answers.h"

namespace dictra_local {

void log_answer(const std::string& method, const std::string& target, int status, const AnswerNote& note,
                std::chrono::steady_clock::duration took);

// A version 4 UUID from the system's random source.
std::string new_request_id();

}  // namespace dictra_local
