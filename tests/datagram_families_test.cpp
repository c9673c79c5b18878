// Datagrams on endpoints of either family: one local address, IPv6 peers
// and their senders, and a dual-stack socket answering IPv4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "tesknet/net.h"
#include "tesknet/socket.h"

namespace {

using TESK::ENDPOINT;
using TESK_TEST::LITERAL;
using TESK_TEST::LOOPBACK;

// Lets a test skip where the system lacks an address instead of failing. Port 0 leaves the choice
// to the system, so a port in use cannot be mistaken for a missing address.
bool CAN_BIND(const char* text) {
    TESK::SOCKET probe;
    return probe.OPEN_DATAGRAM(LITERAL(text, 0)) == TESK::ERROR_NONE;
}

// One datagram, waited for with a generous deadline.
bool RECEIVED(TESK::SOCKET& object, std::string& message, ENDPOINT* from) {
    // The datagram calls answer -1 for success and 0 for none, hence the comparison; `from` may be
    // null when the sender does not matter.
    return object.GET_DATAGRAM(message, from, 10.0) == -1;
}

// The destination is set before the put because a datagram keeps the one it was queued with. It
// also stays set on the object afterwards. True means queued, not delivered.
bool SEND(TESK::SOCKET& object, const ENDPOINT& to, const std::string& bytes) {
    object.SET_DESTINATION(to);
    return object.PUT_DATAGRAM(bytes.data(), static_cast<std::int32_t>(bytes.size())) == -1;
}

TEST(DatagramFamilies, BoundToOneAddressItHearsNothingSentToAnother) {
    TESK::SOCKET bound;
    ASSERT_EQ(bound.OPEN_DATAGRAM(LITERAL("127.0.0.1", 0)), TESK::ERROR_NONE);
    // Both datagrams below go to this one port, so only the address can decide which of them is
    // heard.
    const std::uint16_t port = bound.LOCAL().port;
    EXPECT_EQ(bound.LOCAL(), TESK::IPV4_ENDPOINT(LOOPBACK, port));
    EXPECT_EQ(TESK::ENDPOINT_TEXT(bound.ADDRESS()),
              "{address: 127.0.0.1, port: " + std::to_string(port) + "}");

    TESK::SOCKET sender;
    ASSERT_EQ(sender.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    ASSERT_TRUE(SEND(sender, LITERAL("127.0.0.2", port), "to the other address"));
    ASSERT_TRUE(SEND(sender, LITERAL("127.0.0.1", port), "to this one"));
    // Loopback keeps order: had the first arrived, it would come first.
    std::string message;
    ENDPOINT from;
    ASSERT_TRUE(RECEIVED(bound, message, &from));
    EXPECT_EQ(message, "to this one");
    EXPECT_EQ(from.port, sender.LOCAL().port);
    // A time-out of -1 looks without waiting; nothing is queued behind the one message either.
    EXPECT_EQ(bound.GET_DATAGRAM(message, nullptr, -1), 0);
}

TEST(DatagramFamilies, Ipv6ObjectsExchangeDatagramsAndNameTheirSenders) {
    if (!CAN_BIND("::1")) GTEST_SKIP() << "this system cannot bind ::1";
    TESK::SOCKET a;
    TESK::SOCKET b;
    ASSERT_EQ(a.OPEN_DATAGRAM(LITERAL("::1", 0)), TESK::ERROR_NONE);
    // The bracketed form names the same address as the bare one above.
    ASSERT_EQ(b.OPEN_DATAGRAM(LITERAL("[::1]", 0)), TESK::ERROR_NONE);
    ASSERT_TRUE(SEND(a, b.LOCAL(), "ping"));
    std::string message;
    ENDPOINT from;
    ASSERT_TRUE(RECEIVED(b, message, &from));
    EXPECT_EQ(message, "ping");
    // Here whole endpoints can be compared, as both objects are bound to ::1 itself and not to any
    // address.
    EXPECT_EQ(from, a.LOCAL());

    ASSERT_TRUE(SEND(b, from, "pong"));  // answering the sender as named
    // This get uses the older record form, which has no room for an IPv6 address.
    TESK::ADDRESS_RECORD record{};
    ASSERT_EQ(a.GET_DATAGRAM(message, &record, 10.0), -1);
    EXPECT_EQ(message, "pong");
    EXPECT_EQ(record.family, 0);  // an IPv6 sender's record form: its port only
    // The record began zeroed, so family 0 alone would not show that it was filled in; the port
    // does.
    EXPECT_EQ(TESK::RECORD_PORT(record), b.LOCAL().port);
    // The full sender, address included, is still kept on the object.
    EXPECT_EQ(a.recv_from_endpoint, b.LOCAL());

    // A connected peer by host text, either family.
    TESK::SOCKET peer;
    // This opening fixes the peer, so the put below needs no SET_DESTINATION.
    ASSERT_EQ(peer.OPEN_DATAGRAM_PEER("[::1]", b.LOCAL().port), TESK::ERROR_NONE);
    EXPECT_EQ(peer.PEER(), b.LOCAL());
    ASSERT_EQ(peer.PUT_DATAGRAM("kind one", 8), -1);
    ASSERT_TRUE(RECEIVED(b, message, &from));
    EXPECT_EQ(message, "kind one");
    EXPECT_EQ(from, peer.LOCAL());
}

TEST(DatagramFamilies, AnyIpv6AddressAnswersIpv4SendersToo) {
    // Binding :: shows only that IPv6 is there, not that the socket also hears IPv4; that is
    // looked at separately below.
    if (!CAN_BIND("::")) GTEST_SKIP() << "this system cannot bind ::";
    TESK::SOCKET both;
    ASSERT_EQ(both.OPEN_DATAGRAM(LITERAL("::", 0)), TESK::ERROR_NONE);
    TESK::SOCKET four;
    ASSERT_EQ(four.OPEN_DATAGRAM(LITERAL("127.0.0.1", 0)), TESK::ERROR_NONE);
    // An IPv4 destination with the IPv6 socket's port: it can arrive only if that socket takes
    // both families.
    ASSERT_TRUE(SEND(four, LITERAL("127.0.0.1", both.LOCAL().port), "over four"));
    std::string message;
    ENDPOINT from;
    ASSERT_TRUE(RECEIVED(both, message, &from));
    if (from.family == ENDPOINT::NONE) GTEST_SKIP() << "no dual-stack datagram socket here";
    EXPECT_EQ(from, four.LOCAL());  // plain IPv4, not ::ffff:127.0.0.1
    // The reply hands an IPv4 endpoint to an object opened on an IPv6 address, so sending has to
    // accept the sender in the same plain form that receiving reported.
    ASSERT_TRUE(SEND(both, from, "back over four"));
    ASSERT_TRUE(RECEIVED(four, message, &from));
    EXPECT_EQ(message, "back over four");
}

}  // namespace
