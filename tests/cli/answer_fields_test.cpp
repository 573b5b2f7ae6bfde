// The text and the service's reason, found by JSON Pointers in the answer.
#include <gtest/gtest.h>

#include "answer_fields.h"
#include "entry_row.h"

namespace {

using namespace dictra_cli;

// A value that is not a string, a missing key, a pointer that does not fit and an answer that is
// not JSON give an empty text and no error, so a caller cannot tell them from an empty string in
// the answer. In a pointer ~1 stands for / and ~0 for ~: "/a~1b" finds the key "a/b", not b inside
// a.
TEST(TextOfAnswer, StringAtThePointerOrNothing) {
    struct Case {
        const char* answer;
        const char* pointer;
        const char* text;
    };
    for (const Case c : {
             Case{R"({"result":"good morning","request_id":"x"})", "/result", "good morning"},
             Case{R"({"Response":{"Result":"deep"}})", "/Response/Result", "deep"},
             Case{R"({"alternatives":[{"text":"first"},{"text":"second"}]})", "/alternatives/1/text", "second"},
             Case{R"({"a/b":"slash","m~n":"tilde"})", "/a~1b", "slash"},
             Case{R"({"a/b":"slash","m~n":"tilde"})", "/m~0n", "tilde"},
             Case{R"({"result":42})", "/result", ""},                // not a string
             Case{R"({"other":"x"})", "/result", ""},                // missing
             Case{R"({"alternatives":[]})", "/alternatives/x", ""},  // not an index
             Case{"good morning", "/result", ""},                    // not JSON
             Case{"", "/result", ""},
         }) {
        EXPECT_EQ(text_of_answer(c.answer, c.pointer), c.text) << c.answer << " " << c.pointer;
    }
}

// An empty return means the pointer is well formed. "" is valid and points at the whole document;
// "/" points at a key with an empty name.
TEST(CheckJsonPointer, Rfc6901Syntax) {
    for (const char* ok : {"", "/", "/result", "/a/0/b", "/a~0~1"}) EXPECT_EQ(check_json_pointer(ok), "") << ok;
    for (const char* bad : {"result", "/a~2", "/a~"}) EXPECT_NE(check_json_pointer(bad), "") << bad;
}

// The status stays Ok throughout, so the HTTP status alone turns the row from failed to ok.
TEST(RowFor, NonSuccessAnswerCarriesTheServicesOwnReason) {
    OmbrelDictraOutcome outcome;
    outcome.status = OmbrelDictraStatus::Ok;
    outcome.http_status = 400;
    outcome.answer =
        R"({"request_id":"r","error":{"code":"UnsupportedAudio","message":"the recording's sample rate is 44100 Hz"}})";
    Row row = row_for("a.wav", outcome);
    EXPECT_FALSE(row.ok);
    EXPECT_EQ(row.error, "HTTPStatus: HTTP 400 UnsupportedAudio: the recording's sample rate is 44100 Hz");
    EXPECT_EQ(row.answer, outcome.answer);  // the exact body stays
    EXPECT_EQ(row.text, "");

    // The second pointer says where the reason is. With a code but no message, the error ends
    // after the code.
    outcome.answer = R"({"fault":{"code":"Busy"}})";
    EXPECT_EQ(row_for("a.wav", outcome, AnswerFields{"/result", "/fault"}).error, "HTTPStatus: HTTP 400 Busy");
    // A body that is not JSON, such as a gateway's page, leaves just the HTTP status as the
    // reason.
    outcome.answer = "<html>bad gateway</html>";
    EXPECT_EQ(row_for("a.wav", outcome).error, "HTTPStatus: HTTP 400");

    outcome.http_status = 200;
    outcome.answer = R"({"result":"seven thirty"})";
    row = row_for("a.wav", outcome);
    EXPECT_TRUE(row.ok);
    EXPECT_EQ(row.text, "seven thirty");
    EXPECT_EQ(row.error, "");
}

}  // namespace
