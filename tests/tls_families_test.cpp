// TLS over either address family: a name whose IPv4 address refuses and
// whose IPv6 one listens reaches it by the race and completes the handshake
// as over IPv4.
#include <gtest/gtest.h>

#include "tesknet/version.h"

#if TESKNET_HAS_TLS
#include <cstdio>
#include <thread>

#include "support/loopback.h"
#include "support/private_network.h"
#include "support/tls_peers.h"
#include "tesknet/socket.h"

namespace {

// Gives localhost both an IPv4 and an IPv6 address through a private hosts file, listens on ::1
// only, and checks that a client opening by name gets there, verifies the certificate and
// exchanges a line. The body runs in the private network and reports by number: 0 for success, 2
// to 5 for the step that failed. An empty result means the network could not be set up, and the
// test is skipped.
TEST(TlsFamilies, ANameReachesItsIpv6ServerAndVerifiesIt) {
    const TESK_TEST::TLS_FILES& files = TESK_TEST::TEST_CERTIFICATES();
    ASSERT_FALSE(files.folder.empty()) << "no certificates: is openssl there?";
    const auto result =
        TESK_TEST::RUN_IN_PRIVATE_NETWORK("127.0.0.1 localhost\n::1 localhost\n", [&files] {
            TESK::SOCKET listener;
            TESK::SOCKET server;
            TESK::SOCKET client;
            if (listener.SET_TLS_SERVER(files.server, files.key) != TESK::ERROR_NONE ||
                listener.OPEN_SERVER(TESK_TEST::LITERAL("::1", 0), 4) != TESK::ERROR_NONE) {
                std::fprintf(stderr, "no TLS listener on ::1\n");
                return 2;
            }
            std::int32_t accepted = 0;
            // Accepting needs its own thread, because the client's opening completes only once the
            // server answers its handshake.
            std::thread accepting([&] { accepted = server.ACCEPT_FROM(listener, 20.0); });
            client.SET_TLS_TRUST(files.ca);
            client.SET_CONNECT_TIMEOUT(20.0);
            const TESK::ERROR_CODE opened =
                client.OPEN_CLIENT_TLS("localhost", listener.LOCAL().port);
            accepting.join();
            if (opened != TESK::ERROR_NONE || accepted != -1) {
                std::fprintf(stderr, "opened %d accepted %d: %s\n", static_cast<int>(opened),
                             accepted, client.ERROR_DETAIL().c_str());
                return 3;
            }
            // Shows that the connection went to the ::1 listener.
            if (client.PEER() != listener.LOCAL()) return 4;
            client.PUT_LINE("over six, encrypted");
            if (server.GET_LINE() != "over six, encrypted") return 5;
            return 0;
        });
    if (!result) GTEST_SKIP() << "needs network and mount namespaces for its hosts file (POSIX)";
    EXPECT_EQ(*result, 0);
}

}  // namespace
#endif
