// Endpoints of either family: records, literals, texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "tesknet/net.h"

namespace {

using TESK::ENDPOINT;
using TESK_TEST::LOOPBACK;

// Checks how endpoints are made from text and from IPv4 records, and how they are turned back into
// both. The literal table sends each text through RESOLVE_ALL and compares ENDPOINT_TEXT of the
// result, then feeds an IPv6 result's own text back in to prove the round trip. The later tests
// build their endpoints with the same calls and check name lookup, record conversion, IPv4-mapped
// addresses and ordering. The tests share no state, so they can run in any order.
struct LITERAL_CASE {
    std::string text;
    std::string expected;  // ENDPOINT_TEXT of the one endpoint; empty: none
};

// Texts that convert without a lookup, and texts that are not addresses and
// cannot be names (nothing may be looked up for them either: each answers
// at once, also on a machine whose resolver is slow or unreachable).
TEST(ResolveAll, LiteralsConvertAndBadTextsGiveNothing) {
    const std::vector<LITERAL_CASE> cases = {
        {"127.0.0.1", "{address: 127.0.0.1, port: 80}"},
        {"127.1", "{address: 127.0.0.1, port: 80}"},
        {"http://http://127.0.0.1/index.html", "{address: 127.0.0.1, port: 80}"},
        {"::1", "{address: ::1, port: 80}"},
        {"[::1]", "{address: ::1, port: 80}"},
        {"http://[::1]/path/x", "{address: ::1, port: 80}"},
        {"::", "{address: ::, port: 80}"},
        {"0:0:0:0:0:0:0:1", "{address: ::1, port: 80}"},
        {"2001:DB8:0:0:1:0:0:1", "{address: 2001:db8::1:0:0:1, port: 80}"},
        {"2001:db8:0:1:1:1:1:1", "{address: 2001:db8:0:1:1:1:1:1, port: 80}"},
        {"1::2:3:4:5:6:7", "{address: 1:0:2:3:4:5:6:7, port: 80}"},
        {"1:2:3:4:5:6:7::", "{address: 1:2:3:4:5:6:7:0, port: 80}"},
        {"::ffff:127.0.0.1", "{address: ::ffff:127.0.0.1, port: 80}"},
        {"::FFFF:7f00:1", "{address: ::ffff:127.0.0.1, port: 80}"},
        {"64:ff9b::192.0.2.33", "{address: 64:ff9b::c000:221, port: 80}"},
        {"fe80::1%1", "{address: fe80::1%1, port: 80}"},
        {"[fe80::1%2]", "{address: fe80::1%2, port: 80}"},
#ifndef _WIN32
        {"fe80::1%lo", "{address: fe80::1%1, port: 80}"},
#endif
        // Not addresses, and no name either.
        {"[::1", ""},
        {"::1]", ""},
        {"[]", ""},
        {"::::", ""},
        {":::1", ""},
        {":1::", ""},
        {"1::2::3", ""},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1:2:3:4:5:6:7:8::", ""},
        {"12345::1", ""},
        {"::1.2.3.256", ""},
        {"::1.02.3.4", ""},
        {"1.2.3.4.5", ""},
        {"255.255.255.255", ""},
        {"[127.0.0.1]", ""},
        {"127.0.0.1%1", ""},
        {"fe80::1%", ""},
        {"fe80::1%0", ""},
        {"fe80::1%nosuchzone0", ""},
        {"http://[::1]:8080/", ""},
        {"", ""},
        {"http://", ""},
        {std::string("::1\0", 4), ""},
        {std::string("127.0.0.1\0x", 11), ""},
    };
    for (const LITERAL_CASE& c : cases) {
        const std::vector<ENDPOINT> found = TESK::RESOLVE_ALL(c.text, 80);
        if (c.expected.empty()) {
            // The message is evaluated only when the expectation fails, so found[0] is not touched
            // while the list is empty.
            EXPECT_TRUE(found.empty()) << c.text << " gave " << TESK::ENDPOINT_TEXT(found[0]);
            continue;
        }
        // An assertion, because the lines below index found[0].
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(TESK::ENDPOINT_TEXT(found[0]), c.expected) << c.text;
        // The text of an IPv6 endpoint parses back to the same endpoint.
        if (found[0].family == ENDPOINT::IPV6) {
            const std::string text = TESK::ENDPOINT_TEXT(found[0]);
            // "{address: " is 10 characters long. In "{address: ::1, port: 80}" the ", port"
            // starts at 13, so 13 - 10 = 3 characters are taken: "::1".
            const std::string address = text.substr(10, text.find(", port") - 10);
            const std::vector<ENDPOINT> again = TESK::RESOLVE_ALL(address, 80);
            ASSERT_EQ(again.size(), 1u) << address;
            EXPECT_EQ(again[0], found[0]) << address;
        }
    }
}

TEST(ResolveAll, NameGivesEveryAddressWithThePort) {
    const std::vector<ENDPOINT> found = TESK::RESOLVE_ALL("localhost", 8080);
    ASSERT_FALSE(found.empty());
    bool loopback = false;
    for (const ENDPOINT& endpoint : found) {
        EXPECT_EQ(endpoint.port, 8080);
        // localhost may resolve to ::1 as well, so one IPv4 loopback entry among the results is
        // enough, while the port must be right on each.
        loopback = loopback || endpoint == TESK::IPV4_ENDPOINT(LOOPBACK, 8080);
    }
    EXPECT_TRUE(loopback);
}

TEST(Endpoint, IPv4RecordsConvertBothWaysAndMappedBecomesPlain) {
    const auto record = TESK::NEW_ADDRESS(LOOPBACK, 65535);
    const ENDPOINT endpoint = TESK::RECORD_ENDPOINT(*record);
    EXPECT_EQ(endpoint, TESK::IPV4_ENDPOINT(LOOPBACK, 65535));
    EXPECT_EQ(TESK::ENDPOINT_TEXT(endpoint), TESK::ENDPOINT_TEXT(*record));
    TESK::ADDRESS_RECORD back{};
    // ENDPOINT_RECORD answers -1 when it filled the record and 0 when the endpoint has no IPv4
    // form.
    ASSERT_EQ(TESK::ENDPOINT_RECORD(endpoint, back), -1);
    EXPECT_EQ(std::memcmp(&back, record.get(), sizeof(back)), 0);

    const ENDPOINT mapped = TESK::RESOLVE_ALL("::ffff:127.0.0.1", 65535).at(0);
    // A mapped address stays an IPv6 endpoint, unequal to its IPv4 twin, until PLAIN_ENDPOINT
    // converts it.
    EXPECT_NE(mapped, endpoint);
    EXPECT_EQ(TESK::PLAIN_ENDPOINT(mapped), endpoint);
    TESK::ADDRESS_RECORD from_mapped{};
    ASSERT_EQ(TESK::ENDPOINT_RECORD(mapped, from_mapped), -1);
    EXPECT_EQ(std::memcmp(&from_mapped, record.get(), sizeof(from_mapped)), 0);
    EXPECT_EQ(TESK::ENDPOINT_IPV4(mapped), LOOPBACK);

    const ENDPOINT six = TESK::RESOLVE_ALL("::1", 80).at(0);
    // Starts as a filled record, so that the comparison after the refused conversion shows any
    // partial write.
    TESK::ADDRESS_RECORD untouched = *record;
    EXPECT_EQ(TESK::ENDPOINT_RECORD(six, untouched), 0);
    EXPECT_EQ(std::memcmp(&untouched, record.get(), sizeof(untouched)), 0);
    EXPECT_EQ(TESK::ENDPOINT_IPV4(six), -1);
    EXPECT_EQ(TESK::ENDPOINT_TEXT(ENDPOINT{}), "{address: 0.0.0.0, port: 0}");
}

TEST(Endpoint, OrderSeparatesEveryField) {
    ENDPOINT a = TESK::RESOLVE_ALL("fe80::1%1", 80).at(0);
    // Four copies, each then changed in a single field, so a comparison that skips that field
    // fails on its own variant.
    std::vector<ENDPOINT> variants(4, a);
    variants[0].port = 81;
    variants[1].scope = 2;
    variants[2].address[15] = 2;
    variants[3].family = ENDPOINT::IPV4;
    for (const ENDPOINT& other : variants) {
        EXPECT_NE(a, other);
        // Exactly one direction may hold: two false results would make different endpoints
        // equivalent, two true ones would contradict each other.
        EXPECT_NE(a < other, other < a) << TESK::ENDPOINT_TEXT(other);
    }
    const ENDPOINT copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_FALSE(copy < a || a < copy);
}

}  // namespace
