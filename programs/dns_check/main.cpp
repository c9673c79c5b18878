// dns_check: tells whether host-name resolution works on this machine. It
// resolves a.root-servers.net, which has had exactly one IPv4 address,
// 198.41.0.4, for decades, prints the verdict and a line of figures, waits for
// a key (one byte or the end of input when standard input is not a terminal)
// and exits with status 0.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace {

constexpr const char* TEST_HOST = "a.root-servers.net";
constexpr const char* KNOWN_DOTTED = "198.41.0.4";

// Four address bytes, first number first in memory, as a 32-bit value.
constexpr std::int32_t NETWORK_ORDER(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2,
                                     std::uint32_t b3) {
    const std::uint32_t value = std::endian::native == std::endian::little
                                    ? b0 | b1 << 8 | b2 << 16 | b3 << 24
                                    : b0 << 24 | b1 << 16 | b2 << 8 | b3;
    return static_cast<std::int32_t>(value);
}

// The network-order value of plain dotted-quad text.
constexpr std::int32_t DOTTED_VALUE(std::string_view text) {
    std::uint32_t numbers[4] = {};
    std::size_t index = 0;
    for (char c : text) {
        if (c == '.') {
            ++index;
        } else {
            numbers[index] = numbers[index] * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    return NETWORK_ORDER(numbers[0], numbers[1], numbers[2], numbers[3]);
}

constexpr std::int32_t KNOWN_IPV4 = NETWORK_ORDER(198, 41, 0, 4);
static_assert(DOTTED_VALUE(KNOWN_DOTTED) == KNOWN_IPV4);
static_assert(std::endian::native != std::endian::little || KNOWN_IPV4 == 67119558);

// The four network-order bytes of an address, in memory order.
struct ADDRESS_BYTES {
    std::uint8_t bytes[4];
};

ADDRESS_BYTES BYTES_OF(std::int32_t ipv4) {
    ADDRESS_BYTES result;
    std::memcpy(result.bytes, &ipv4, sizeof(result.bytes));
    return result;
}

// The address read with its first dotted number as the lowest-order byte.
std::uint32_t FIGURE_OF(std::int32_t ipv4) {
    const ADDRESS_BYTES address = BYTES_OF(ipv4);
    return static_cast<std::uint32_t>(address.bytes[0]) |
           static_cast<std::uint32_t>(address.bytes[1]) << 8 |
           static_cast<std::uint32_t>(address.bytes[2]) << 16 |
           static_cast<std::uint32_t>(address.bytes[3]) << 24;
}

}  // namespace

int main() {
    const std::int32_t first = TESK::RESOLVE(TEST_HOST);
    const bool working = first == KNOWN_IPV4 && TESK::RESOLVE(KNOWN_DOTTED) == KNOWN_IPV4;
    std::printf("Your DNS resolution is %sworking.\r\n", working ? "" : "not ");

    // A fresh lookup: the figures show what the name service answers now.
    const std::int32_t again = TESK::RESOLVE(TEST_HOST);
    const int last_number = BYTES_OF(KNOWN_IPV4).bytes[3];
    // The first figure fills a 14-column print zone; the second is signed
    // decimal, a blank standing where a minus sign would.
    std::printf("%-14u% d\r\n", static_cast<unsigned>(FIGURE_OF(again)), last_number);
    std::fflush(stdout);

    TESK::PLATFORM::WAIT_FOR_KEY();
    return 0;
}
