// Datagram sockets: the openings of kinds 1 and 2, message boundaries in both
// directions beside the byte stream, senders and destinations, sizes up to the
// largest IPv4 payload, and a refused peer.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/test_view.h"
#include "support/wait.h"
#include "tesknet/platform/platform.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::LOOPBACK;
using TESK_TEST::PATTERN;
using TESK_TEST::WAIT_UNTIL;

using RAW_DATAGRAM = TESK_TEST::DATAGRAM_PEER;

// The object's own endpoint on 127.0.0.1, for a peer to send to.
TESK::ADDRESS_RECORD LOOPBACK_ENDPOINT(TESK::SOCKET& object) {
    TESK::ADDRESS_RECORD local{};
    EXPECT_EQ(TESK::LOCAL_ENDPOINT(object.handle.load(), local), -1);
    return *TESK::NEW_ADDRESS(LOOPBACK, ntohs(local.port));
}

// A loopback port nobody listens on (it was free a moment ago).
std::uint16_t DEAD_PORT() {
    TESK::SOCKET probe;
    EXPECT_EQ(probe.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    const std::uint16_t port = ntohs(probe.ADDRESS().port);
    EXPECT_EQ(probe.CLOSE(), 0);
    return port;
}

bool SAME_ENDPOINT(const TESK::ADDRESS_RECORD& a, const TESK::ADDRESS_RECORD& b) {
    return a.ipv4 == b.ipv4 && a.port == b.port;
}

// The echo the documentation shows, in tesknet calls only: a kind-2 server
// answers a datagram to its sender.
TEST(Datagram, EchoBetweenKindTwoObjects) {
    TESK::SOCKET server;
    TESK::SOCKET client;
    ASSERT_EQ(server.OPEN_DATAGRAM(0), TESK::ERROR_NONE);  // a port the system chooses
    ASSERT_EQ(client.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    TESK::ADDRESS_RECORD to = server.ADDRESS();  // any address, the real port
    to.ipv4 = TESK::RESOLVE("127.0.0.1");
    client.SET_DESTINATION(to);
    ASSERT_EQ(client.PUT_DATAGRAM("ping", 4), -1);

    std::string message;
    TESK::ADDRESS_RECORD from{};
    ASSERT_EQ(server.GET_DATAGRAM(message, &from, 10.0), -1);
    server.SET_DESTINATION(from);
    ASSERT_EQ(server.PUT_DATAGRAM(message.data(), static_cast<std::int32_t>(message.size())), -1);

    std::string reply;
    ASSERT_EQ(client.GET_DATAGRAM(reply, nullptr, 10.0), -1);
    EXPECT_EQ(reply, "ping");
}

TEST(Datagram, EchoBetweenKindOnePeers) {
    TESK::SOCKET a;
    TESK::SOCKET b;
    ASSERT_EQ(a.OPEN_DATAGRAM(0), TESK::ERROR_NONE);  // only to learn a free port
    const std::uint16_t a_port = ntohs(a.ADDRESS().port);
    ASSERT_EQ(a.CLOSE(), 0);
    ASSERT_EQ(b.OPEN_DATAGRAM_PEER(LOOPBACK, a_port), TESK::ERROR_NONE);
    const std::uint16_t b_port = ntohs(LOOPBACK_ENDPOINT(b).port);
    ASSERT_EQ(a.OPEN_DATAGRAM_PEER(LOOPBACK, b_port, a_port), TESK::ERROR_NONE);

    ASSERT_EQ(a.PUT_DATAGRAM("there", 5), -1);
    std::string message;
    TESK::ADDRESS_RECORD from{};
    ASSERT_EQ(b.GET_DATAGRAM(message, &from, 10.0), -1);
    EXPECT_EQ(message, "there");
    EXPECT_EQ(ntohs(from.port), a_port);
    ASSERT_EQ(b.PUT_DATAGRAM("back", 4), -1);
    ASSERT_EQ(a.GET_DATAGRAM(message, nullptr, 10.0), -1);
    EXPECT_EQ(message, "back");

    // A kind-1 client by host text, answered by a kind-2 server.
    TESK::SOCKET server;
    ASSERT_EQ(server.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    const std::uint16_t port = ntohs(server.ADDRESS().port);
    TESK::SOCKET client;
    ASSERT_EQ(client.OPEN_DATAGRAM_PEER("127.0.0.1", port), TESK::ERROR_NONE);
    EXPECT_EQ(client.kind.load(), 1);
    EXPECT_TRUE(SAME_ENDPOINT(client.ADDRESS(), *TESK::NEW_ADDRESS(LOOPBACK, port)));
    ASSERT_EQ(client.PUT_DATAGRAM("ping", 4), -1);
    ASSERT_EQ(server.GET_DATAGRAM(message, &from, 10.0), -1);
    server.SET_DESTINATION(from);
    ASSERT_EQ(server.PUT_DATAGRAM("pong", 4), -1);
    ASSERT_EQ(client.GET_DATAGRAM(message, nullptr, 10.0), -1);
    EXPECT_EQ(message, "pong");
}

// Everything queued before one send cycle: datagrams go alone, stream puts
// between them still travel together, an empty datagram is sent too.
TEST(Datagram, EachPutDatagramGoesAloneWhileStreamPutsStillMerge) {
    RAW_DATAGRAM peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    object.SET_DESTINATION(peer.record);
    object.SET_HOLD(-1);
    ASSERT_EQ(object.PUT_RAW("ab", 2), 2);
    ASSERT_EQ(object.PUT_RAW("cd", 2), 2);
    ASSERT_EQ(object.PUT_DATAGRAM("one", 3), -1);
    ASSERT_EQ(object.PUT_DATAGRAM("", 0), -1);
    ASSERT_EQ(object.PUT_DATAGRAM("three", 5), -1);
    ASSERT_EQ(object.PUT_RAW("ef", 2), 2);
    object.SET_HOLD(0);
    for (const char* expected : {"abcd", "one", "", "three", "ef"}) {
        EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>(expected));
    }
    EXPECT_TRUE(WAIT_UNTIL([&] { return object.send_end.load() == 0; }));
}

// A datagram keeps the destination it was put with.
TEST(Datagram, LaterDestinationDoesNotRedirectQueuedDatagrams) {
    RAW_DATAGRAM first;
    RAW_DATAGRAM second;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    EXPECT_EQ(object.PUT_DATAGRAM("x", 1), 0);  // no destination yet
    object.SET_HOLD(-1);
    object.SET_DESTINATION(first.record);
    ASSERT_EQ(object.PUT_DATAGRAM("to first", 8), -1);
    object.SET_DESTINATION(second.record);
    ASSERT_EQ(object.PUT_DATAGRAM("to second", 9), -1);
    object.SET_HOLD(0);
    EXPECT_EQ(first.RECEIVE(), std::optional<std::string>("to first"));
    EXPECT_EQ(second.RECEIVE(), std::optional<std::string>("to second"));
    EXPECT_EQ(first.RECEIVE(0.2), std::nullopt);
}

// Three datagrams from two senders, one of them empty, all arrived before the
// first read: each is a message of its own with its sender.
TEST(Datagram, ReceivedDatagramsKeepBoundariesAndSenders) {
    RAW_DATAGRAM alice;
    RAW_DATAGRAM bob;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    const TESK::ADDRESS_RECORD to = LOOPBACK_ENDPOINT(object);
    alice.SEND(to, "one");
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 3; }));
    bob.SEND(to, "two!");
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 7; }));
    alice.SEND(to, "");
    ASSERT_TRUE(WAIT_UNTIL([&] {
        TESK::SCOPED_LOCK lock(object.recv_mutex);
        return SAME_ENDPOINT(object.recv_from, alice.record);
    }));

    const struct {
        const char* bytes;
        const RAW_DATAGRAM* sender;
    } expected[] = {{"one", &alice}, {"two!", &bob}, {"", &alice}};
    for (const auto& e : expected) {
        std::string message = "untouched";
        TESK::ADDRESS_RECORD from{};
        ASSERT_EQ(object.GET_DATAGRAM(message, &from, -1), -1);
        EXPECT_EQ(message, e.bytes);
        EXPECT_TRUE(SAME_ENDPOINT(from, e.sender->record));
    }
    std::string none = "untouched";
    EXPECT_EQ(object.GET_DATAGRAM(none, nullptr, 0.05), 0);
    EXPECT_EQ(none, "untouched");
}

// Both ways of reading share the bytes: each byte is read once.
TEST(Datagram, StreamGetsAndDatagramGetsShareTheBytes) {
    RAW_DATAGRAM peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    const TESK::ADDRESS_RECORD to = LOOPBACK_ENDPOINT(object);
    for (const char* bytes : {"hello", "world", "again"}) peer.SEND(to, bytes);
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 15; }));

    char head[3];
    ASSERT_EQ(object.GET_RAW(head, 3, 0), 3);  // part of the first datagram
    std::string message;
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, -1), -1);
    EXPECT_EQ(message, "lo");  // its unread rest
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, -1), -1);
    EXPECT_EQ(message, "world");  // and the stream no longer holds it
    char rest[5];
    ASSERT_EQ(object.GET_RAW(rest, 5, 0), 5);
    EXPECT_EQ(std::string(rest, 5), "again");
    EXPECT_EQ(object.GET_DATAGRAM(message, nullptr, -1), 0);
}

TEST(Datagram, LargestPayloadsArriveWholeAndLargerAreRefused) {
    TESK::SOCKET sender;
    TESK::SOCKET receiver;
    ASSERT_EQ(receiver.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    ASSERT_EQ(sender.OPEN_DATAGRAM_PEER(LOOPBACK, ntohs(receiver.ADDRESS().port)),
              TESK::ERROR_NONE);
    for (const std::int32_t size : {8192, 8193, 40000, TESK::PLATFORM::MAX_DATAGRAM}) {
        const std::string bytes = PATTERN(static_cast<std::size_t>(size), size);
        ASSERT_EQ(sender.PUT_DATAGRAM(bytes.data(), size), -1);
        std::string message;
        ASSERT_EQ(receiver.GET_DATAGRAM(message, nullptr, 10.0), -1) << size;
        EXPECT_TRUE(message == bytes) << size << " arrived as " << message.size();
    }
    const auto pending = [&] { return sender.send_end.load() - sender.send_start.load(); };
    ASSERT_TRUE(WAIT_UNTIL([&] { return pending() == 0; }));
    const std::string too_long(TESK::PLATFORM::MAX_DATAGRAM + 1, 'x');
    EXPECT_EQ(sender.PUT_DATAGRAM(too_long.data(), TESK::PLATFORM::MAX_DATAGRAM + 1), 0);
    EXPECT_EQ(sender.PUT_DATAGRAM("x", -1), 0);
    EXPECT_EQ(pending(), 0);
    EXPECT_FALSE(sender.send_segments.HOLDS_DATAGRAMS());
}

// A datagram is never cut to fit a limit: it goes whole when the bucket has
// room for it or is empty, and a GET_DATAGRAM waits until the receive limit
// admits the whole datagram.
TEST(Datagram, LimitsAdmitWholeDatagramsOnly) {
    RAW_DATAGRAM peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    object.SET_DESTINATION(peer.record);
    object.SET_SEND_LIMIT(1.0);  // a bucket of 1024 bytes
    object.SET_HOLD(-1);
    const std::string big(2000, 'b');
    EXPECT_EQ(object.PUT_DATAGRAM(big.data(), 2000),
              -1);                                       // larger than the bucket, which was empty
    EXPECT_EQ(object.PUT_DATAGRAM(big.data(), 800), 0);  // no room now, nothing queued
    EXPECT_EQ(object.send_end.load() - object.send_start.load(), 2000);
    object.SET_HOLD(0);
    EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>(big));

    object.SET_RECV_LIMIT(1.0);
    const TESK::ADDRESS_RECORD to = LOOPBACK_ENDPOINT(object);
    peer.SEND(to, std::string(800, '1'));
    peer.SEND(to, std::string(800, '2'));
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 1600; }));
    std::string message;
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, -1), -1);
    EXPECT_EQ(message, std::string(800, '1'));
    EXPECT_EQ(object.GET_DATAGRAM(message, nullptr, -1), 0);  // the bucket holds 800
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, 10.0), -1);
    EXPECT_EQ(message, std::string(800, '2'));
}

TEST(Datagram, MessageCallsRefuseStreamAndClosedObjects) {
    TESK_TEST::CONNECTED_PAIR stream;
    std::string message = "untouched";
    EXPECT_EQ(stream.object.PUT_DATAGRAM("x", 1), 0);
    ASSERT_TRUE(TESK_TEST::SEND_ALL(stream.peer, "abc"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return stream.object.AVAILABLE() == 3; }));
    EXPECT_EQ(stream.object.GET_DATAGRAM(message, nullptr, -1), 0);
    EXPECT_EQ(message, "untouched");

    RAW_DATAGRAM peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    peer.SEND(LOOPBACK_ENDPOINT(object), "kept");
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 4; }));
    ASSERT_EQ(object.CLOSE(), 0);
    object.SET_DESTINATION(peer.record);
    EXPECT_EQ(object.PUT_DATAGRAM("x", 1), 0);
    // Received before the close: still there; then false at once, even
    // without a time-out.
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, 0), -1);
    EXPECT_EQ(message, "kept");
    EXPECT_EQ(object.GET_DATAGRAM(message, nullptr, 0), 0);
}

// Nobody listens: a datagram draws a "port unreachable", which the receive
// worker takes off the socket and holds; the object stays open until the
// next send, which fails with it and closes the object. Wine now and then
// reports nothing for a datagram, so datagrams go, one at a time, until a
// refusal is held.
TEST(Datagram, KindOneToADeadPortClosesAfterTheSendFails) {
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM_PEER(LOOPBACK, DEAD_PORT()), TESK::ERROR_NONE);
    int polls = 0;
    ASSERT_TRUE(WAIT_UNTIL([&] {
        if (TESK::TEST_VIEW::REFUSAL_HELD(object) != 0 || object.IS_CLOSED() == -1) return true;
        if (polls++ % 50 == 0 && object.SEND_QUEUED() == 0) object.PUT_DATAGRAM("anyone?", 7);
        return false;
    }));
    // Closed already only when a datagram went just as the refusal was held.
    if (object.IS_CLOSED() == 0) {
        EXPECT_NE(TESK::TEST_VIEW::REFUSAL_HELD(object), 0);
        ASSERT_EQ(object.PUT_DATAGRAM("anyone?", 7), -1);
    }
    EXPECT_TRUE(WAIT_UNTIL([&] { return object.IS_CLOSED() == -1; }));
    EXPECT_EQ(object.handle.load(), -1);
}

// A peer's "port unreachable" is taken off the socket and held for the next
// send: until then nothing is stored and no waiting caller is woken for it
// (before, it was reported again at every cycle, and unpaced at full speed).
// The next send then fails and closes, as documented.
TEST(Datagram, PortUnreachableWakesNobodyUntilTheNextSend) {
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM_PEER(LOOPBACK, DEAD_PORT()), TESK::ERROR_NONE);
    ASSERT_EQ(object.PUT_DATAGRAM("anyone?", 7), -1);
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.send_end.load() == 0; }));
    // A waiting call sees no news for the error; paced it would see one a
    // millisecond before, unpaced hundreds of thousands a second.
    const std::uint32_t before = object.NEWS();
    std::string message;
    EXPECT_EQ(object.GET_DATAGRAM(message, nullptr, 0.2), 0);
    EXPECT_LT(object.NEWS() - before, 5u);
    EXPECT_EQ(object.IS_CLOSED(), 0);

    EXPECT_TRUE(WAIT_UNTIL([&] {
        object.PUT_DATAGRAM("again?", 6);
        return object.IS_CLOSED() == -1;
    }));
}

TEST(Datagram, OpeningsGiveTheRealPortAndRefuseAnOpenHandle) {
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    EXPECT_EQ(object.kind.load(), 2);
    EXPECT_EQ(object.ADDRESS().ipv4, 0);
    EXPECT_EQ(ntohs(object.ADDRESS().port), TESK_TEST::LOCAL_PORT(object.handle.load()));
    EXPECT_NE(object.ADDRESS().port, 0);
    EXPECT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_BIND);
    EXPECT_EQ(object.OPEN_DATAGRAM_PEER(LOOPBACK, 9), TESK::ERROR_CONNECT);

    // No address reuse: the port is this object's alone.
    TESK::SOCKET other;
    EXPECT_EQ(other.OPEN_DATAGRAM(ntohs(object.ADDRESS().port)), TESK::ERROR_BIND);
    EXPECT_EQ(other.OPEN_DATAGRAM_PEER("no.such.host.invalid", 9), TESK::ERROR_RESOLVE);
    EXPECT_EQ(other.IS_CLOSED(), -1);
}

}  // namespace
