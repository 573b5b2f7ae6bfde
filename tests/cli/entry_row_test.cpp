// How an outcome becomes a row's status, and the -v note of a retry.
#include <gtest/gtest.h>

#include "entry_row.h"

namespace {

using namespace dictra_cli;

// Checks how an outcome becomes a row and how a retry is worded. An outcome is ok only when the
// library's status is Ok and the HTTP status is in the 200s, so 199, 302 and 503 are failures
// although an answer arrived. is_success and row_for are held to the same table, so the two cannot
// disagree on these cases unnoticed.
TEST(EntryRow, OnlyA2xxAnswerIsOk) {
    struct Case {
        OmbrelDictraStatus status;
        long http;
        bool ok;
    };
    for (const Case c : {Case{OmbrelDictraStatus::Ok, 200, true}, Case{OmbrelDictraStatus::Ok, 204, true},
                         Case{OmbrelDictraStatus::Ok, 299, true}, Case{OmbrelDictraStatus::Ok, 199, false},
                         Case{OmbrelDictraStatus::Ok, 302, false}, Case{OmbrelDictraStatus::Ok, 429, false},
                         Case{OmbrelDictraStatus::Ok, 503, false}, Case{OmbrelDictraStatus::TransportError, 0, false},
                         Case{OmbrelDictraStatus::Cancelled, 0, false}}) {
        OmbrelDictraOutcome o;
        o.status = c.status;
        o.http_status = c.http;
        o.attempts = 3;
        EXPECT_EQ(is_success(o), c.ok) << OmbrelDictraStatusName(c.status) << " " << c.http;
        const Row row = row_for("a.wav", o);
        EXPECT_EQ(row.ok, c.ok) << OmbrelDictraStatusName(c.status) << " " << c.http;
        EXPECT_EQ(row.attempts, 3);  // the library's count, silent resends included
    }
}

TEST(EntryRow, RetryNoteNamesTheEntryTheNextTryAndTheReasonInTheErrorColumnsWords) {
    struct Case {
        OmbrelDictraStatus status;
        long http;
        const char* message;
        int attempt;
        const char* note;
    };
    // The attempt is the one that just failed, and the note names the next: attempt 3 gives "try 4
    // of 4". When the status is Ok the reason is built from the HTTP code and the message is left
    // out; otherwise it is the status name followed by the message.
    for (const Case c : {
             Case{OmbrelDictraStatus::Ok, 503, "HTTP status 503", 1,
                  "retrying in/a.wav (try 2 of 4) after HTTPStatus: HTTP 503"},
             Case{OmbrelDictraStatus::Ok, 429, "HTTP status 429", 3,
                  "retrying in/a.wav (try 4 of 4) after HTTPStatus: HTTP 429"},
             Case{OmbrelDictraStatus::TransportError, 0, "curl_easy_perform() failed:Connection refused\n", 2,
                  "retrying in/a.wav (try 3 of 4) after TransportError: curl_easy_perform() failed:Connection refused"},
             Case{OmbrelDictraStatus::Timeout, 0, "the submission timed out!", 1,
                  "retrying in/a.wav (try 2 of 4) after Timeout: the submission timed out!"},
         }) {
        OmbrelDictraRetry retry;
        retry.status = c.status;
        retry.http_status = c.http;
        retry.message = c.message;
        retry.attempt = c.attempt;
        // The 4 is the total number of tries, not the retries left. The transport message ends in
        // a newline that the expected note lacks, so the note stays on one line.
        EXPECT_EQ(retry_note("in/a.wav", retry, 4), c.note);
    }
}

}  // namespace
