// One entry from start to row: its plan, its conversion, its tries with
// back-off, and the row that says how it ended.
#pragma once

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "OmbrelDictraApi.h"
#include "answer_fields.h"
#include "entries.h"
#include "retry.h"
#include "row_format.h"
#include "send_plan.h"
#include "stop_signal.h"

namespace dictra_cli {

struct SubmitPolicy {
    PlanOptions plan;
    AnswerFields fields;
    std::string secret_id;
    std::string secret_key;
    int retries = 3;
    Backoff backoff;
    // Told of each retry and its reason (--verbose); may be empty.
    std::function<void(const std::string&)> note;
};

// Sends the entry with `client` (configured for the service, silent). No
// row (nullopt) when a stop came before its first try; a stop during the
// back-off ends it with its last try's row.
std::optional<Row> submit_entry(const Entry& entry, OmbrelDictraApi& client, const SubmitPolicy& policy,
                                RateLimiter& rate, StopSignal& stop, std::mt19937_64& random);

// The row for one outcome of the client: the text of a 2xx answer, the
// service's own reason in the error of any other.
Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome, const AnswerFields& fields = {});

}  // namespace dictra_cli
