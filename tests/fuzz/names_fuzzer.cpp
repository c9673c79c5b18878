// Host texts and endpoint texts on arbitrary input, with no name lookup:
// HOST_PART of the whole input; ENDPOINT_TEXT of a record made of its first
// 16 bytes, parsed back; RESOLVE on texts built to convert without the
// resolver (dotted quads behind any number of "http://", with any path), so
// that its prefix removal and its cut before the path are exercised; and the
// IPv6 literal parser against the system's inet_pton, with RESOLVE_ALL on
// bracketed texts (which never reach the resolver) and the text of every
// address parsed back.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "tesknet/net.h"
#include "tesknet/net/address-literal.h"

namespace {

using TESK_FUZZ::INPUT;

void HOST_PART_OF(const std::string& text) {
    const std::string host = TESK::HOST_PART(text);
    TESK_REQUIRE(text.starts_with(host));
    TESK_REQUIRE(host.find('/') == std::string::npos);
    TESK_REQUIRE(host.size() == text.size() || text[host.size()] == '/');
}

void ENDPOINT_TEXT_OF(const std::string& bytes) {
    TESK::ADDRESS_RECORD record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
    const std::string text = TESK::ENDPOINT_TEXT(record);
    TESK_REQUIRE(text.starts_with("{address: ") && text.ends_with("}"));
    const std::size_t comma = text.find(", port: ");
    TESK_REQUIRE(comma != std::string::npos);
    const std::string dotted = text.substr(10, comma - 10);
    const std::string port = text.substr(comma + 8, text.size() - comma - 9);
    in_addr parsed{};
    TESK_REQUIRE(::inet_pton(AF_INET, dotted.c_str(), &parsed) == 1);
    TESK_REQUIRE(std::memcmp(&parsed, &record.ipv4, 4) == 0);
    TESK_REQUIRE(!port.empty() && port.size() <= 5);
    TESK_REQUIRE(port.find_first_not_of("0123456789") == std::string::npos);
    TESK_REQUIRE(port == "0" || port[0] != '0');
    TESK_REQUIRE(std::stoul(port) == ntohs(record.port));
}

// Up to three "http://", a dotted quad, maybe "/" and any path. A bare quad
// converts directly; otherwise the prefixes are removed and the text is cut
// before the "/", and what is left is numeric, so the resolver answers
// without a lookup.
void RESOLVE_OF(INPUT& input) {
    const std::uint8_t shape = input.BYTE();
    std::uint8_t quad[4];
    for (std::uint8_t& part : quad) part = input.BYTE();
    std::string text;
    for (int i = 0; i < shape % 4; ++i) text += "http://";
    text += std::to_string(quad[0]) + "." + std::to_string(quad[1]) + "." +
            std::to_string(quad[2]) + "." + std::to_string(quad[3]);
    if ((shape & 4) != 0) text += "/" + input.REST();

    std::int32_t expected;
    std::memcpy(&expected, quad, 4);
    if (text.find('\0') != std::string::npos) expected = -1;
    TESK_REQUIRE(TESK::RESOLVE(text) == expected);
}

void IPV6_LITERAL_OF(const std::string& text) {
    TESK::NET::IPV6_BYTES parsed{};
    const bool ours = TESK::NET::PARSE_IPV6(text, parsed);
    std::uint8_t system[16] = {};
    const bool theirs =
        text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), system) == 1;
    TESK_REQUIRE(ours == theirs);
    if (ours) {
        TESK_REQUIRE(std::memcmp(parsed.data(), system, 16) == 0);
        TESK::NET::IPV6_BYTES again{};
        TESK_REQUIRE(TESK::NET::PARSE_IPV6(TESK::NET::IPV6_TEXT(parsed), again));
        TESK_REQUIRE(again == parsed);
    }

    // In brackets the text is never a name, so RESOLVE_ALL answers from the
    // parser alone: what PARSE_LITERAL makes of the text before any "/",
    // and nothing for a text holding a NUL byte anywhere.
    const std::string bracketed = "[" + text + "]";
    const std::vector<TESK::ENDPOINT> found = TESK::RESOLVE_ALL(bracketed, 7);
    TESK::ENDPOINT literal;
    const bool is_literal = text.find('\0') == std::string::npos &&
                            TESK::NET::PARSE_LITERAL(TESK::HOST_PART(bracketed), 7, literal);
    TESK_REQUIRE(found.size() == (is_literal ? 1u : 0u));
    if (is_literal) {
        TESK_REQUIRE(found[0] == literal && literal.family == TESK::ENDPOINT::IPV6);
        const std::string shown = TESK::ENDPOINT_TEXT(literal);
        TESK_REQUIRE(shown.starts_with("{address: ") && shown.ends_with(", port: 7}"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    INPUT input(data, size);
    const std::string whole = INPUT(data, size).REST();
    HOST_PART_OF(whole);
    ENDPOINT_TEXT_OF(whole.substr(0, 16));
    RESOLVE_OF(input);
    IPV6_LITERAL_OF(whole.substr(0, 64));
    return 0;
}
