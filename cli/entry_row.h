// The row that says how an entry ended, from the outcome of its submission,
// and the -v note for each retry the library makes.
#pragma once

#include <string>

#include "OmbrelDictraApi.h"
#include "answer_fields.h"
#include "row_format.h"

namespace dictra_cli {

using ombrel_dictra::audio::is_success;

// The row for one outcome of the client: the text of a 2xx answer, the
// service's own reason in the error of any other.
Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome, const AnswerFields& fields = {});

// "retrying PATH (try 2 of 4) after HTTPStatus: HTTP 503": the try that
// comes next, of `tries` in all, and why the one before failed, in the
// error column's words.
std::string retry_note(const std::string& path, const OmbrelDictraRetry& retry, int tries);

}  // namespace dictra_cli
