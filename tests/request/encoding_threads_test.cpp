// SetEncodingThreads: the values it takes and refuses, silently, and that a
// copy of the client keeps the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OmbrelDictraApi.h"

namespace {

TEST(SetEncodingThreads, TakesMinusOneToSixtyFourSilentlyAndCopiesKeepIt) {
    OmbrelDictraApi client;
    std::vector<std::string> messages;
    client.SetMessageSink([&messages](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(client.EncodingThreads(), -1) << "automatic by default";
    for (const int n : {0, 1, 7, 64, -1, 3}) {
        EXPECT_TRUE(client.SetEncodingThreads(n)) << n;
        EXPECT_EQ(client.EncodingThreads(), n);
    }
    for (const int n : {-2, 65, 1 << 30}) {
        EXPECT_FALSE(client.SetEncodingThreads(n)) << n;
        EXPECT_EQ(client.EncodingThreads(), 3) << "a refused value leaves the setting";
    }
    EXPECT_TRUE(messages.empty());
    const OmbrelDictraApi copy(client);
    EXPECT_EQ(copy.EncodingThreads(), 3);
}

}  // namespace
