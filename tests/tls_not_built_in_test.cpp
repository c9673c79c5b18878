// A build without TLS: every TLS opening refuses with ERROR_TLS, whose
// message says so, and touches nothing.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "tesknet/socket.h"
#include "tesknet/version.h"

namespace {

TEST(TlsNotBuiltIn, EveryOpeningRefusesAndSaysWhy) {
    if (TESKNET_HAS_TLS) GTEST_SKIP() << "this build has TLS";
    TESK::SOCKET object;
    EXPECT_EQ(object.OPEN_CLIENT_TLS("localhost", 443), TESK::ERROR_TLS);
    EXPECT_EQ(object.SET_TLS_SERVER("chain.pem", "key.pem"), TESK::ERROR_TLS);
    TESK_TEST::CONNECTED_PAIR pair;
    EXPECT_EQ(pair.object.START_TLS_CLIENT("localhost"), TESK::ERROR_TLS);
    EXPECT_EQ(pair.object.IS_CLOSED(), 0);
    EXPECT_EQ(pair.object.IS_TLS(), 0);
    EXPECT_EQ(pair.object.TLS_TEXT(), "");
    EXPECT_EQ(object.IS_CLOSED(), -1);
    EXPECT_EQ(TESK::ERROR_TEXT(TESK::ERROR_TLS), "TLS is not built in");
}

}  // namespace
