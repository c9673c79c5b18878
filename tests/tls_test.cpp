// TLS on stream connections: tesknet against itself and against OpenSSL's
// own programs, every refusal with its code, upgrades, holds, the close
// notification and garbage after the handshake.
#include <gtest/gtest.h>

#include "tesknet/version.h"

#if TESKNET_HAS_TLS
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/tls_peers.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::LOOPBACK;
using TESK_TEST::WAIT_UNTIL;

// Runs TLS connections over loopback between two tesknet objects, between tesknet and the openssl
// programs, and between tesknet and scripted peers that misbehave on purpose. The opening and
// accepting sides need each other to finish a handshake, so one of them runs on a thread that is
// joined before its results are read. Yes-or-no calls answer -1 for yes and 0 for no. Tests that
// need certificates start with this macro; GTEST_FAIL returns from the calling function, so it
// belongs directly in a test body.
#define REQUIRE_CERTIFICATES()                         \
    if (TESK_TEST::TEST_CERTIFICATES().folder.empty()) \
    GTEST_FAIL() << "no certificates: "                \
                    "is openssl there?"

const TESK_TEST::TLS_FILES& FILES() {
    return TESK_TEST::TEST_CERTIFICATES();
}

// A tesknet TLS listener presenting `chain`, a server object that accepted
// from it and a client that trusts the test CA, connected to "localhost".
struct TLS_PAIR {
    // Both ends are settled when the constructor returns, since the accepting thread is joined in
    // it. Checks here are EXPECT, because ASSERT returns from its function and cannot be used in a
    // constructor; each test therefore asserts `opened` itself.
    explicit TLS_PAIR(const std::string& chain = FILES().server) {
        EXPECT_EQ(listener.SET_TLS_SERVER(chain, FILES().key), TESK::ERROR_NONE);
        EXPECT_EQ(listener.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
        std::thread accepting([this] { accepted = server.ACCEPT_FROM(listener, 20.0); });
        client.SET_TLS_TRUST(FILES().ca);
        client.SET_CONNECT_TIMEOUT(20.0);
        opened = client.OPEN_CLIENT_TLS("localhost", TESK::RECORD_PORT(listener.ADDRESS()));
        accepting.join();
    }
    TESK::SOCKET listener;
    TESK::SOCKET server;
    TESK::SOCKET client;
    // Starts as an error, and `accepted` as 0, so a step that did not run cannot pass for a
    // success.
    TESK::ERROR_CODE opened = TESK::ERROR_INIT;
    std::int32_t accepted = 0;
};

// Mixes each byte into the running sum, wrapping modulo 2^64. The result depends on the order of
// the bytes but not on how they are split into calls, so the sender's 1 MiB blocks and the
// receiver's odd-sized pieces can be compared, given the same starting value.
std::uint64_t CHECKSUM(std::uint64_t sum, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sum = (sum ^ bytes[i]) * 1099511628211ULL;
    return sum;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Smaller under a sanitizer, which slows everything down. Keep both sizes whole multiples of the
// sender's 1 MiB block, or it would send more than the receiver waits for.
constexpr std::int64_t BULK_BYTES = 16LL << 20;
#else
constexpr std::int64_t BULK_BYTES = 256LL << 20;
#endif

TEST(TlsPair, CarriesLinesTypedArraysAndStringsBothWays) {
    REQUIRE_CERTIFICATES();
    TLS_PAIR pair;
    ASSERT_EQ(pair.opened, TESK::ERROR_NONE);
    ASSERT_EQ(pair.accepted, -1);
    EXPECT_EQ(pair.client.IS_TLS(), -1);
    EXPECT_EQ(pair.server.IS_TLS(), -1);
    EXPECT_NE(pair.client.TLS_TEXT().find("TLSv1.3"), std::string::npos) << pair.client.TLS_TEXT();
    EXPECT_NE(pair.client.TLS_TEXT().find("CN=localhost"), std::string::npos)
        << pair.client.TLS_TEXT();
    // The server sees no certificate because the client presents none.
    EXPECT_NE(pair.server.TLS_TEXT().find("no peer certificate"), std::string::npos);

    EXPECT_EQ(pair.client.PUT_LINE("hello over TLS"), -1);
    EXPECT_EQ(pair.server.GET_LINE(), "hello over TLS");
    EXPECT_EQ(pair.server.PUT_LINE("and back"), -1);
    EXPECT_EQ(pair.client.GET_LINE(), "and back");

    std::vector<std::int32_t> sent(5000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::int32_t>(i * 7919);
    std::int32_t count = static_cast<std::int32_t>(sent.size());
    EXPECT_EQ(pair.client.PUT(sent.data(), count, 0), -1);
    std::vector<std::int32_t> got(sent.size());
    std::int32_t wanted = count;
    // The result counts bytes, not elements: 5000 values of 4 bytes give 20000.
    EXPECT_EQ(pair.server.GET(got.data(), wanted, 10000, 0), count * 4);
    EXPECT_EQ(got, sent);

    // An empty string must keep its place in the array, and 70000 bytes exceed the 16384 that one
    // TLS record can carry, so the last string spans at least five records.
    const std::string strings[] = {"", "one", std::string(70000, 'x')};
    EXPECT_EQ(pair.server.PUT(strings, 3, 0), -1);
    std::string back[3];
    EXPECT_EQ(pair.client.GET(back, 3, 10000, 0), -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], strings[i]) << i;
}

TEST(TlsPair, BulkArrivesWholeAndInOrder) {
    if (!TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "bulk runs unpaced; paced is 8 MB/s";
    REQUIRE_CERTIFICATES();
    TLS_PAIR pair;
    ASSERT_EQ(pair.opened, TESK::ERROR_NONE);
    std::uint64_t sent_sum = 1469598103934665603ULL;
    std::thread sender([&] {
        std::vector<std::uint8_t> block(1 << 20);
        for (std::int64_t offset = 0; offset < BULK_BYTES; offset += std::ssize(block)) {
            for (std::size_t i = 0; i < block.size(); i += 64) {
                // The shift gives the block's number, so block 3 starts with 3 and has 67 at index
                // 64. At 256 MiB the numbers run from 0 to 255 without repeating in a byte, so two
                // swapped blocks change the checksum.
                block[i] = static_cast<std::uint8_t>((offset >> 20) + i);
            }
            sent_sum = CHECKSUM(sent_sum, block.data(), block.size());
            // Keeps at most a few blocks queued.
            WAIT_UNTIL([&] { return pair.client.send_end - pair.client.send_start < (4 << 20); },
                       60.0);
            ASSERT_EQ(pair.client.PUT_RAW(block.data(), static_cast<std::int32_t>(block.size())),
                      static_cast<std::int32_t>(block.size()));
        }
    });
    std::uint64_t got_sum = 1469598103934665603ULL;
    std::int64_t got = 0;
    std::vector<std::uint8_t> into(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    // The time limit ends the loop if bytes go missing or the sender stops early; the count below
    // then fails instead of the test hanging.
    while (got < BULK_BYTES && TESK_TEST::SECONDS_SINCE(start) < 100) {
        // Asks for no more than has already arrived, capped at the buffer's size.
        const std::int32_t ready =
            std::min(pair.server.AVAILABLE(), static_cast<std::int32_t>(into.size()));
        const std::int32_t n = ready > 0 ? pair.server.GET_RAW(into.data(), ready, 0) : 0;
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        got_sum = CHECKSUM(got_sum, into.data(), static_cast<std::size_t>(n));
        got += n;
    }
    // sent_sum belongs to the sender thread until this join.
    sender.join();
    EXPECT_EQ(got, BULK_BYTES);
    EXPECT_EQ(got_sum, sent_sum);
}

TEST(TlsPair, HoldKeepsRecordsBackUntilReleased) {
    REQUIRE_CERTIFICATES();
    TLS_PAIR pair;
    ASSERT_EQ(pair.opened, TESK::ERROR_NONE);
    pair.client.SET_HOLD(-1);
    for (int i = 0; i < 50; ++i) pair.client.PUT_LINE("line " + std::to_string(i));
    // Nothing may leave while parked; a broken hold shows within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pair.server.AVAILABLE(), 0);
    pair.client.SET_HOLD(0);
    // All fifty lines must come out in the order they were put, none dropped by the hold.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(pair.server.GET_LINE(), "line " + std::to_string(i));
}

TEST(TlsPair, ModeSwitchesAndHoldsLoseNothing) {
    REQUIRE_CERTIFICATES();
    TLS_PAIR pair;
    ASSERT_EQ(pair.opened, TESK::ERROR_NONE);
    constexpr int LINES = 3000;
    std::thread sender([&] {
        for (int i = 0; i < LINES; ++i) {
            if (i % 500 == 250) pair.client.SET_HOLD(-1);
            pair.client.PUT_LINE("line " + std::to_string(i) + std::string(i % 97, '.'));
            if (i % 500 == 260) pair.client.SET_HOLD(0);
            if (i % 300 == 0) pair.client.SET_PACED(i % 600 == 0 ? 0 : -1);
        }
    });
    for (int i = 0; i < LINES; ++i) {
        if (i % 200 == 0) pair.server.SET_PACED(i % 400 == 0 ? -1 : 0);
        // The dots vary the length from 0 to 96, so a lost, repeated or shifted byte shows at the
        // line where it happens.
        ASSERT_EQ(pair.server.GET_LINE(), "line " + std::to_string(i) + std::string(i % 97, '.'))
            << i;
    }
    sender.join();
}

TEST(TlsClient, FetchesFromOpensslServerOverEachVersion) {
    REQUIRE_CERTIFICATES();
    for (const char* version : {"tls1_2", "tls1_3"}) {
        TESK_TEST::OPENSSL_SERVER peer("-www -" + std::string(version) + " -cert " +
                                       FILES().server + " -key " + FILES().key);
        ASSERT_NE(peer.port, 0) << version;
        TESK::SOCKET client;
        client.SET_TLS_TRUST(FILES().ca);
        client.SET_CONNECT_TIMEOUT(20.0);
        ASSERT_EQ(client.OPEN_CLIENT_TLS("localhost", peer.port), TESK::ERROR_NONE) << version;
        // Building a std::string makes this compare the text; two char pointers would compare
        // addresses.
        const std::string expected = version == std::string("tls1_2") ? "TLSv1.2" : "TLSv1.3";
        // rfind with position 0 matches only at the start, so the version must come first in the
        // text.
        EXPECT_EQ(client.TLS_TEXT().rfind(expected, 0), 0u) << client.TLS_TEXT();
        EXPECT_EQ(client.PUT_TEXT("GET / HTTP/1.0\r\n\r\n"), -1);
        // s_server -www answers with its status page and closes.
        const std::string page = client.GET_UNTIL("");
        EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << version << page;
        EXPECT_NE(page.find(expected), std::string::npos) << version;
        EXPECT_EQ(client.IS_CLOSED(), -1) << version;
    }
}

TEST(TlsServer, AnswersOpensslClientOverEachVersion) {
    REQUIRE_CERTIFICATES();
    for (const char* version : {"tls1_2", "tls1_3"}) {
        TESK::SOCKET listener;
        ASSERT_EQ(listener.SET_TLS_SERVER(FILES().server, FILES().key), TESK::ERROR_NONE);
        ASSERT_EQ(listener.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
        std::string output;
        std::thread client([&] {
            // -quiet also keeps s_client running after its input ends, so it stays to read the
            // answer once printf is done. -verify_return_error makes it give up on a chain it
            // cannot verify, and the output would then lack the pong.
            output = TESK_TEST::COMMAND_OUTPUT(
                "printf 'ping\\r\\n' | openssl s_client -quiet -verify_return_error -" +
                std::string(version) + " -CAfile " + FILES().ca +
                " -servername localhost -connect 127.0.0.1:" +
                std::to_string(TESK::RECORD_PORT(listener.ADDRESS())) + " 2>/dev/null");
        });
        TESK::SOCKET server;
        EXPECT_EQ(server.ACCEPT_FROM(listener, 20.0), -1) << version;
        EXPECT_EQ(server.GET_LINE(), "ping") << version;
        EXPECT_EQ(server.PUT_LINE("pong " + server.TLS_TEXT()), -1);
        // Must come before the join: s_client goes on reading until the server closes.
        server.CLOSE();
        client.join();
        const std::string expected = version == std::string("tls1_2") ? "TLSv1.2" : "TLSv1.3";
        EXPECT_EQ(output.rfind("pong " + expected, 0), 0u) << version << ": " << output;
    }
}

TEST(TlsClient, CloseDrainsThenSendsTheCloseNotification) {
    REQUIRE_CERTIFICATES();
    TESK_TEST::PLAIN_LISTENER listener;
    std::string line;
    // Starts at a value the final check refuses, so a failed handshake, where the thread returns
    // early, fails the test.
    int end = 1;
    std::thread server([&] {
        TESK_TEST::PLAIN_TLS* tls =
            TESK_TEST::ACCEPT_PLAIN_TLS(listener.ACCEPT_ONE(), FILES().server, FILES().key);
        if (tls == nullptr) return;
        line = TESK_TEST::PLAIN_TLS_READ_LINE(tls);
        char more = 0;
        // Gives 0 only for a proper close notification; a bare end of the connection would give
        // -1.
        end = TESK_TEST::PLAIN_TLS_READ(tls, &more, 1);
        TESK_TEST::FREE_PLAIN_TLS(tls);
    });
    TESK::SOCKET client;
    client.SET_TLS_TRUST(FILES().ca);
    client.SET_CONNECT_TIMEOUT(20.0);
    ASSERT_EQ(client.OPEN_CLIENT_TLS("127.0.0.1", listener.port), TESK::ERROR_NONE);
    EXPECT_EQ(client.PUT_LINE(std::string(100000, 'q')), -1);
    // Called straight after a 100000-byte put, so CLOSE has to send whatever is still queued
    // before its notification; the peer checks both the full line and the clean end.
    EXPECT_EQ(client.CLOSE(), 0);
    server.join();
    EXPECT_EQ(line, std::string(100000, 'q') + "\r\n");
    EXPECT_EQ(end, 0) << "the peer saw the stream end without a close notification";
}

// What a refused opening leaves: the object closed and no descriptor.
TEST(TlsClient, EveryRefusalHasItsCodeAndLeavesNothingOpen) {
    REQUIRE_CERTIFICATES();
    using SERVE = std::function<void(int fd)>;
    // Builds a server that offers the given chain and frees the session whether or not the
    // handshake worked, since FREE_PLAIN_TLS accepts null. The chain is captured by value because
    // the returned function outlives the argument.
    const auto presenting = [](const std::string& chain) {
        return SERVE([chain](int fd) {
            TESK_TEST::FREE_PLAIN_TLS(TESK_TEST::ACCEPT_PLAIN_TLS(fd, chain, FILES().key));
        });
    };
    struct CASE {
        const char* what;
        SERVE serve;
        bool trust_ca;
        double timeout;
        TESK::ERROR_CODE expected;
    };
    // The first case presents the chain that other tests accept and differs only in leaving out
    // the CA, so the refusal comes from trust alone. The certificate cases expect
    // ERROR_TLS_VERIFY, the broken handshakes plain ERROR_TLS.
    const CASE cases[] = {
        {"untrusted root", presenting(FILES().server), false, 20.0, TESK::ERROR_TLS_VERIFY},
        {"wrong name", presenting(FILES().other), true, 20.0, TESK::ERROR_TLS_VERIFY},
        {"expired", presenting(FILES().expired), true, 20.0, TESK::ERROR_TLS_VERIFY},
        {"self-signed", presenting(FILES().self_signed), true, 20.0, TESK::ERROR_TLS_VERIFY},
        {"plain text",
         [](int fd) {
             TESK_TEST::SEND_ALL(fd, "220 plain text, no TLS here\r\n");
             TESK_TEST::RECEIVE_UNTIL_CLOSED(fd);
             ::close(fd);
         },
         true, 20.0, TESK::ERROR_TLS},
        {"silent",
         [](int fd) {
             // This peer sends nothing, so only the client's 0.5 s time-out can end the opening.
             TESK_TEST::RECEIVE_UNTIL_CLOSED(fd);
             ::close(fd);
         },
         true, 0.5, TESK::ERROR_TLS},
        {"closes mid-handshake",
         [](int fd) {
             // Five bytes are the length of a TLS record header: the peer leaves once the client's
             // first message has begun to arrive.
             TESK_TEST::RECEIVE_EXACTLY(fd, 5);
             ::close(fd);
         },
         true, 20.0, TESK::ERROR_TLS},
    };
    // The run's engine, when objects have one, holds descriptors of its own
    // from the first object on.
    { TESK::SOCKET first; }
    for (const CASE& c : cases) {
        // Counted outside the inner block, so that the listener and the client are gone at the
        // second count and any difference is a leaked descriptor.
        const int before = TESK_TEST::OPEN_DESCRIPTORS();
        {
            TESK_TEST::PLAIN_LISTENER listener;
            std::thread server([&] { c.serve(listener.ACCEPT_ONE()); });
            TESK::SOCKET client;
            if (c.trust_ca) client.SET_TLS_TRUST(FILES().ca);
            client.SET_CONNECT_TIMEOUT(c.timeout);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(client.OPEN_CLIENT_TLS("localhost", listener.port), c.expected) << c.what;
            // The margin allows for a slow machine but still catches an opening that ignores its
            // time-out: the silent case must end within 5.5 s.
            EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), c.timeout + 5.0) << c.what;
            EXPECT_EQ(client.IS_CLOSED(), -1) << c.what;
            EXPECT_EQ(client.IS_TLS(), 0) << c.what;
            server.join();
        }
        EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), before) << c.what;
    }
}

TEST(TlsClient, RefusesWithoutTouchingWhatCannotCarryTls) {
    TESK::SOCKET closed;
    EXPECT_EQ(closed.START_TLS_CLIENT("localhost"), TESK::ERROR_TLS);
    EXPECT_EQ(closed.SET_TLS_SERVER("/nonexistent/chain.pem", "/nonexistent/key.pem"),
              TESK::ERROR_TLS);
    TESK::SOCKET datagram;
    ASSERT_EQ(datagram.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    EXPECT_EQ(datagram.START_TLS_CLIENT("localhost"), TESK::ERROR_TLS);
    // The refusal must leave the datagram object open and usable, unlike a failed handshake, which
    // closes the object.
    EXPECT_EQ(datagram.IS_CLOSED(), 0);
    EXPECT_EQ(datagram.IS_TLS(), 0);
}

TEST(TlsClient, GarbageAfterTheHandshakeClosesAndKeepsWhatWasDecrypted) {
    REQUIRE_CERTIFICATES();
    TESK_TEST::PLAIN_LISTENER listener;
    std::thread server([&] {
        const int fd = listener.ACCEPT_ONE();
        TESK_TEST::PLAIN_TLS* tls = TESK_TEST::ACCEPT_PLAIN_TLS(fd, FILES().server, FILES().key);
        if (tls == nullptr) return;
        TESK_TEST::PLAIN_TLS_WRITE(tls, "kept line\r\n");
        // An application-data record that cannot be decrypted.
        TESK_TEST::SEND_ALL(fd, std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'g'));
        char more = 0;
        // Keeps the connection up until the client reacts, so that the client closes because of
        // the bad record and not because the peer left.
        TESK_TEST::PLAIN_TLS_READ(tls, &more, 1);
        TESK_TEST::FREE_PLAIN_TLS(tls);
    });
    TESK::SOCKET client;
    client.SET_TLS_TRUST(FILES().ca);
    client.SET_CONNECT_TIMEOUT(20.0);
    ASSERT_EQ(client.OPEN_CLIENT_TLS("localhost", listener.port), TESK::ERROR_NONE);
    EXPECT_TRUE(WAIT_UNTIL([&] { return client.IS_CLOSED() == -1; }, 20.0));
    // Read only after the object has closed: text decrypted before the bad record must still be
    // there.
    EXPECT_EQ(client.GET_LINE(), "kept line");
    server.join();
}

TEST(TlsServer, SilentClientHoldsNoAcceptPastItsTimeOutNorOtherAcceptors) {
    REQUIRE_CERTIFICATES();
    TESK::SOCKET listener;
    ASSERT_EQ(listener.SET_TLS_SERVER(FILES().server, FILES().key), TESK::ERROR_NONE);
    ASSERT_EQ(listener.OPEN_SERVER(LOOPBACK, 0, 8), TESK::ERROR_NONE);
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());
    // Connects and sends nothing, so the accepting side waits for a handshake that does not begin.
    int silent = TESK_TEST::CONNECT_PLAIN(port);
    ASSERT_NE(silent, -1);
    {
        TESK::SOCKET timed;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(timed.ACCEPT_FROM(listener, 0.5), 0);
        // Together with the next check, shows that the time-out covers the handshake too: the
        // accept neither gives up at once nor hangs on the silent peer.
        EXPECT_GE(TESK_TEST::SECONDS_SINCE(start), 0.45);
        EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), 5.0);
        EXPECT_EQ(timed.IS_CLOSED(), -1);
    }
    // The silent client was dropped: the peer sees its end.
    EXPECT_EQ(TESK_TEST::RECEIVE_UNTIL_CLOSED(silent, 10.0), "");
    TESK_TEST::CLOSE_FD(silent);

    // One acceptor stalled on a silent client, another serves a real one.
    silent = TESK_TEST::CONNECT_PLAIN(port);
    TESK::SOCKET stalled;
    std::thread stalling([&] { stalled.ACCEPT_FROM(listener, 3.0); });
    // A handle shows that this acceptor has taken the silent connection. Only then may the second
    // acceptor start, or it could take the silent one itself.
    ASSERT_TRUE(WAIT_UNTIL([&] { return stalled.handle.load() != -1; }));
    TESK::SOCKET served;
    std::int32_t accepted = 0;
    std::thread serving([&] { accepted = served.ACCEPT_FROM(listener, 20.0); });
    TESK::SOCKET client;
    client.SET_TLS_TRUST(FILES().ca);
    client.SET_CONNECT_TIMEOUT(20.0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.OPEN_CLIENT_TLS("localhost", port), TESK::ERROR_NONE);
    serving.join();
    // The limit lies below the stalled acceptor's 3 s, so an opening that had to wait for that
    // handshake would exceed it.
    EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), 2.5) << "waited for the stalled handshake";
    EXPECT_EQ(accepted, -1);
    EXPECT_EQ(served.IS_TLS(), -1);
    TESK_TEST::CLOSE_FD(silent);
    stalling.join();
}

// A line protocol's upgrade: plain lines both ways, bytes still unread and
// bytes still queued when the upgrade starts, then protected lines.
TEST(TlsClient, UpgradesALineProtocolWithBytesInFlight) {
    REQUIRE_CERTIFICATES();
    TESK_TEST::PLAIN_LISTENER listener;
    std::string plain_seen;
    std::string protected_seen;
    std::thread server([&] {
        const int fd = listener.ACCEPT_ONE();
        TESK_TEST::SEND_ALL(fd, "220 one\r\n220 two\r\n");
        // Reads an exact count, 8 letters and the line end, so that no later bytes are taken by
        // mistake.
        plain_seen = TESK_TEST::RECEIVE_EXACTLY(fd, 10);  // "STARTTLS\r\n"
        TESK_TEST::SEND_ALL(fd, "220 go ahead\r\n");
        // 15 characters and the line end. Reading past them would swallow the start of the
        // client's handshake, which OpenSSL must find on the descriptor.
        plain_seen += TESK_TEST::RECEIVE_EXACTLY(fd, 17);  // "queued in clear\r\n"
        TESK_TEST::PLAIN_TLS* tls = TESK_TEST::ACCEPT_PLAIN_TLS(fd, FILES().server, FILES().key);
        if (tls == nullptr) return;
        TESK_TEST::PLAIN_TLS_WRITE(tls, "secret one\r\n");
        protected_seen = TESK_TEST::PLAIN_TLS_READ_LINE(tls);
        TESK_TEST::FREE_PLAIN_TLS(tls);
    });
    TESK::SOCKET client;
    client.SET_TLS_TRUST(FILES().ca);
    client.SET_CONNECT_TIMEOUT(20.0);
    ASSERT_EQ(client.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    client.PUT_LINE("STARTTLS");
    // The go-ahead is buffered, the lines before it still unread.
    const std::string greeting = "220 one\r\n220 two\r\n220 go ahead\r\n";
    // The three lines are 9, 9 and 14 bytes, so this waits for all 32. The go-ahead must have
    // arrived before the upgrade, as whatever comes after it is read as TLS.
    ASSERT_TRUE(WAIT_UNTIL([&] { return client.AVAILABLE() >= std::ssize(greeting); }, 20.0));
    // Put right before the upgrade, so it may still be queued when that starts; it has to leave in
    // clear, ahead of the handshake, for the server's 17-byte read to succeed.
    client.PUT_LINE("queued in clear");
    ASSERT_EQ(client.START_TLS_CLIENT("localhost"), TESK::ERROR_NONE);
    EXPECT_EQ(client.IS_TLS(), -1);
    // The plain lines received before the upgrade must survive it and come out ahead of the first
    // decrypted one.
    EXPECT_EQ(client.GET_LINE(), "220 one");
    EXPECT_EQ(client.GET_LINE(), "220 two");
    EXPECT_EQ(client.GET_LINE(), "220 go ahead");
    EXPECT_EQ(client.GET_LINE(), "secret one");
    client.PUT_LINE("secret two");
    // Both strings are written by the server thread and may be read only after this join.
    server.join();
    EXPECT_EQ(plain_seen, "STARTTLS\r\nqueued in clear\r\n");
    EXPECT_EQ(protected_seen, "secret two\r\n");
}

}  // namespace
#endif
