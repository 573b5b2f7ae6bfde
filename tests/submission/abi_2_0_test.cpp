// A program built against 2.0.0 keeps working with this library: its
// Submit binds to the 2.0 entry point and gets the 2.0 outcome, whole.
#include <gtest/gtest.h>

#include "abi_2_0_program.h"
#include "hostile_client.h"

namespace submission_test {
namespace {

using namespace ombrel_test;

// Runs the old program against a server with two scripted replies and then against a closed port,
// and compares the Program20Result it brings back with today's OmbrelDictraStatus. run_2_0_program
// calls Submit first and SendVoiceData second, so the first reply must appear in answer and the
// second in send_answer. The status crosses as an int, since the two sides include different
// headers.
TEST(Abi20, ProgramBuiltAgainst200GetsItsOutcomeWhole) {
    HostileServer server(replies({reply(200, "{\"Response\":\"first\"}\n"), reply(200, "second\n")}));
    ASSERT_HOSTILE_UP(server);
    const Program20Result r = run_2_0_program(server.host(), hostile_ca_bundle(), kTestSecretId, kTestSecretKey);
    EXPECT_EQ(r.status, static_cast<int>(OmbrelDictraStatus::Ok));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.answer, "{\"Response\":\"first\"}\n");
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.send_result, 0);
    EXPECT_EQ(r.send_answer, "second\n");
}

TEST(Abi20, FailuresArriveWithTheirMessage) {
    ClosedPort closed;
    const Program20Result r = run_2_0_program("127.0.0.1:" + std::to_string(closed.port()), hostile_ca_bundle(),
                                              kTestSecretId, kTestSecretKey);
    EXPECT_EQ(r.status, static_cast<int>(OmbrelDictraStatus::TransportError));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "curl_easy_perform() failed:Couldn't connect to server");
    EXPECT_NE(r.detail.find("127.0.0.1"), std::string::npos);
    // send_result starts at 99, so -1 shows that SendVoiceData ran and failed, not that the setup
    // returned early.
    EXPECT_EQ(r.send_result, -1);
}

}  // namespace
}  // namespace submission_test
