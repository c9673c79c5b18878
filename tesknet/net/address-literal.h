// Address literals: IPv4 and IPv6 texts converted without a lookup, and the
// standard text of an IPv6 address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tesknet/endpoint.h"

namespace TESK::NET {

using IPV6_BYTES = std::array<std::uint8_t, 16>;

// An IPv6 address in the text forms of RFC 4291 (one to eight groups of one
// to four hex digits, at most one "::" standing for one or more zero groups,
// a dotted quad as the last 32 bits), without brackets or zone, into
// `bytes`. false, `bytes` untouched, for anything else. The same texts as
// the POSIX inet_pton takes, on every system.
bool PARSE_IPV6(std::string_view text, IPV6_BYTES& bytes);

// One address literal: dotted IPv4 in any form DOTTED_TO_IPV4 takes, or an
// IPv6 address, bare or in brackets ("[::1]"), each optionally followed by
// "%" and a zone: an interface number, or (where the system names
// interfaces, not on Windows) an interface name. true with `endpoint` set to
// the address and `port`; false, `endpoint` untouched, for anything else
// (an unknown zone name too).
bool PARSE_LITERAL(std::string_view text, std::uint16_t port, ENDPOINT& endpoint);

// True for a text that is not a literal and cannot be a host name either,
// so that looking it up would only cost a resolver round trip: it holds ":",
// "[", "]", "%" or a blank, or it is made of digits and dots only (a name's
// last label is never all digits).
bool NOT_A_NAME(std::string_view text);

// The text of RFC 5952: lower-case hex without leading zeros, the longest
// run of two or more zero groups (the first of equal runs) as "::", an
// IPv4-mapped address as ::ffff:a.b.c.d.
std::string IPV6_TEXT(const IPV6_BYTES& bytes);

}  // namespace TESK::NET
