// The kind an opening leaves: a connection stored into `handle` brings its
// own kind, whatever the object held before; a listener and a refused
// opening change nothing of the connection that is open.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/seam-pause.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::LOOPBACK;
using TESK_TEST::WAIT_UNTIL;

// Two datagrams queued behind a held sender, so that they are pending when the
// object opens something else or is refused an opening.
void QUEUE_TWO_DATAGRAMS(TESK::SOCKET& object, const TESK_TEST::DATAGRAM_PEER& peer) {
    object.SET_DESTINATION(peer.record);
    object.SET_HOLD(-1);
    ASSERT_EQ(object.PUT_DATAGRAM("two", 3), -1);
    ASSERT_EQ(object.PUT_DATAGRAM("three", 5), -1);
}

void EXPECT_TWO_DATAGRAMS(TESK::SOCKET& object, const TESK_TEST::DATAGRAM_PEER& peer) {
    EXPECT_EQ(object.kind.load(), 2);
    object.SET_HOLD(0);
    EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>("two"));
    EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>("three"));
    EXPECT_EQ(object.IS_CLOSED(), 0);
}

// An object that was a datagram socket accepts a stream: its puts reach the
// peer and the peer's end closes it, in either accept.
TEST(OpeningKind, AcceptedStreamIsAStreamAfterADatagramSocket) {
    for (const bool from_another : {false, true}) {
        TESK::SOCKET owner;
        TESK::SOCKET object;
        TESK::SOCKET& listening = from_another ? owner : object;
        ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
        ASSERT_EQ(object.CLOSE(), 0);
        ASSERT_EQ(listening.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
        int peer = TESK_TEST::CONNECT_PLAIN(ntohs(listening.ADDRESS().port));
        ASSERT_NE(peer, -1);
        ASSERT_EQ(from_another ? object.ACCEPT_FROM(owner, 10.0) : object.ACCEPT(10.0), -1);
        EXPECT_EQ(object.kind.load(), 0) << "from another object: " << from_another;

        ASSERT_EQ(object.PUT_RAW("hello", 5), 5);
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(peer, 5), "hello");
        ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "hi"));
        EXPECT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 2; }));
        TESK_TEST::SHUTDOWN_SENDING(peer);
        EXPECT_TRUE(WAIT_UNTIL([&] { return object.handle.load() == -1; }))
            << "the peer's end closes a stream";
        TESK_TEST::CLOSE_FD(peer);
    }
}

// A listener on a datagram object leaves the datagrams queued as datagrams.
TEST(OpeningKind, ServerOnADatagramObjectKeepsItsKind) {
    TESK_TEST::DATAGRAM_PEER peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    QUEUE_TWO_DATAGRAMS(object, peer);
    ASSERT_EQ(object.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
    EXPECT_TWO_DATAGRAMS(object, peer);
    // An empty datagram is a message, not a peer's end.
    TESK::ADDRESS_RECORD local{};
    ASSERT_EQ(TESK::LOCAL_ENDPOINT(object.handle.load(), local), -1);
    peer.SEND(*TESK::NEW_ADDRESS(LOOPBACK, ntohs(local.port)), "");
    std::string message = "unchanged";
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, 10.0), -1);
    EXPECT_EQ(message, "");
    EXPECT_EQ(object.IS_CLOSED(), 0);
}

// An opening that finds a handle stored while it connected refuses without
// touching the connection that won: its kind and its queued datagrams.
TEST(OpeningKind, RefusedOpeningTouchesNothing) {
    TESK_TEST::PLAIN_LISTENER listener;
    TESK_TEST::DATAGRAM_PEER peer;
    TESK::SOCKET object;
    TESK::ERROR_CODE refused = TESK::ERROR_NONE;
    {
        TESK_TEST::SEAM_PAUSE pause(TESK::SEAM::POINT::OPEN_BEFORE_STORE);
        std::thread opener([&] { refused = object.OPEN_CLIENT(LOOPBACK, listener.port); });
        ASSERT_TRUE(pause.WAIT_PAUSED());
        ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
        QUEUE_TWO_DATAGRAMS(object, peer);
        pause.RELEASE();
        opener.join();
    }
    EXPECT_EQ(refused, TESK::ERROR_CONNECT);
    EXPECT_TWO_DATAGRAMS(object, peer);
}

// Nor its ends: PEER() and LOCAL() stay those of the connection stored,
// though the refused opening connected after it was stored.
TEST(OpeningKind, RefusedOpeningLeavesTheStoredConnectionsEnds) {
    TESK_TEST::PLAIN_LISTENER stored;
    TESK_TEST::PLAIN_LISTENER refused;
    TESK::SOCKET object;
    TESK::ERROR_CODE late = TESK::ERROR_NONE;
    {
        TESK_TEST::SEAM_PAUSE before_connect(TESK::SEAM::POINT::OPEN_BEFORE_CONNECT);
        std::thread other([&] { late = object.OPEN_CLIENT(LOOPBACK, refused.port); });
        const bool paused = before_connect.WAIT_PAUSED();
        EXPECT_TRUE(paused);
        EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, stored.port), TESK::ERROR_NONE);
        before_connect.RELEASE();
        other.join();
    }
    EXPECT_EQ(late, TESK::ERROR_CONNECT);
    int peer = stored.ACCEPT_ONE();
    EXPECT_EQ(object.PEER().port, stored.port);
    EXPECT_TRUE(object.PUT_TEXT("s") == -1 && TESK_TEST::RECEIVE_EXACTLY(peer, 1, 10.0) == "s")
        << "the stored connection is the object's";
    TESK_TEST::CLOSE_FD(peer);
}

}  // namespace
