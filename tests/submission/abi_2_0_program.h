// A program built against the 2.0.0 header (v2_0/OmbrelDictraApi.h, a
// verbatim copy), linked with this library: what it saw. Standard types only,
// so that the test beside it can include today's header.
#pragma once

#include <string>

namespace submission_test {

struct Program20Result {
    int status = -1;  // OmbrelDictraStatus as the 2.0 program saw it
    long http_status = 0;
    std::string answer, message, detail;
    bool ok = false;
    int send_result = 99;  // SendVoiceData's result
    std::string send_answer;
};

// Submit(url) and SendVoiceData(url) on a 2.0 client aimed at host.
Program20Result run_2_0_program(const std::string& host, const std::string& ca_bundle, const std::string& secret_id,
                                const std::string& secret_key);

}  // namespace submission_test
