// Address literals without a lookup, and IPv6 text.
#include "tesknet/net/address-literal.h"

#include <cstring>

#include "tesknet/platform/platform.h"

namespace TESK::NET {
namespace {

int HEX_VALUE(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts 0 to 255, no leading zeros, nothing else.
bool PARSE_QUAD(std::string_view text, std::uint8_t* out) {
    int part = 0;
    for (std::size_t i = 0; part < 4; ++part) {
        const std::size_t begin = i;
        unsigned value = 0;
        // Stopping after three digits bounds the value at 999; a fourth digit then fails the test
        // for a dot or the end.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
        // Parts are stored as they are read, so a failure can leave `out` partly written;
        // PARSE_IPV6 passes a scratch array.
        out[part] = static_cast<std::uint8_t>(value);
        if (part < 3) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        } else if (i != text.size()) {
            return false;
        }
    }
    return true;
}

// A zone: decimal digits (an interface number, above 0) or a name.
bool PARSE_ZONE(std::string_view zone, std::uint32_t& scope) {
    if (zone.empty()) return false;
    if (zone.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t value = 0;
        for (const char c : zone) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Testing after each digit keeps the 64-bit value from overflowing, however long the
            // zone is.
            if (value > 0xFFFFFFFFu) return false;
        }
        scope = static_cast<std::uint32_t>(value);
        return value != 0;
    }
    scope = PLATFORM::ZONE_INDEX(std::string(zone));
    return scope != 0;
}

}  // namespace

// Reads the groups from left to right into a packed array, remembers where "::" stood, and spreads
// them over the eight places at the end. `bytes` is written only on success.
bool PARSE_IPV6(std::string_view text, IPV6_BYTES& bytes) {
    std::uint16_t groups[8] = {};
    int count = 0;  // groups read
    int gap = -1;   // where "::" stands, as a group index
    std::size_t i = 0;
    if (text.starts_with("::")) {
        // A leading "::" is consumed here because each pass of the loop must begin with a group.
        gap = 0;
        i = 2;
        if (i == text.size()) {
            bytes = IPV6_BYTES{};
            return true;
        }
    } else if (text.starts_with(":")) {
        return false;
    }
    for (;;) {
        // One group, or the dotted quad that ends the address.
        const std::size_t begin = i;
        while (i < text.size() && HEX_VALUE(text[i]) >= 0 && i - begin < 5) ++i;
        if (i < text.size() && text[i] == '.') {
            std::uint8_t quad[4];
            if (count > 6 || !PARSE_QUAD(text.substr(begin), quad)) return false;
            groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
            i = text.size();
            break;
        }
        const std::size_t digits = i - begin;
        // The scan takes up to five digits so that an overlong group shows here. The count test
        // keeps the next store inside `groups`.
        if (digits == 0 || digits > 4 || count == 8) return false;
        unsigned value = 0;
        for (std::size_t k = begin; k < i; ++k) value = value * 16 + HEX_VALUE(text[k]);
        groups[count++] = static_cast<std::uint16_t>(value);
        if (i == text.size()) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < text.size() && text[i] == ':') {
            // A second "::" would leave the lengths of the two gaps undecided.
            if (gap != -1) return false;
            gap = count;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return false;  // a lone ":" at the end
        }
    }
    // Without "::" all eight groups must be there; with it at most seven, so that it stands for at
    // least one zero group.
    if (gap == -1 ? count != 8 : count > 7) return false;
    IPV6_BYTES result{};
    const int tail = gap == -1 ? 0 : count - gap;
    for (int k = 0; k < count; ++k) {
        // Groups after the gap move to the end. "fe80::1:2" has count 3, gap 1 and tail 2, so
        // groups 1 and 2 land at 6 and 7, with zeros between.
        const int at = (gap != -1 && k >= gap) ? 8 - tail + (k - gap) : k;
        result[2 * at] = static_cast<std::uint8_t>(groups[k] >> 8);
        result[2 * at + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
    }
    bytes = result;
    return true;
}

bool PARSE_LITERAL(std::string_view text, std::uint16_t port, ENDPOINT& endpoint) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    const bool bracketed = text.front() == '[';
    if (bracketed) {
        if (text.size() < 2 || text.back() != ']') return false;
        text = text.substr(1, text.size() - 2);
    }
    std::uint32_t scope = 0;
    const std::size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        // The zone is cut off before the address is parsed, as PARSE_IPV6 does not accept "%".
        if (!PARSE_ZONE(text.substr(percent + 1), scope)) return false;
        text = text.substr(0, percent);
    }
    if (!bracketed && percent == std::string_view::npos) {
        const std::int32_t dotted = PLATFORM::DOTTED_TO_IPV4(std::string(text));
        if (dotted != -1) {
            endpoint = IPV4_ENDPOINT(dotted, port);
            return true;
        }
    }
    IPV6_BYTES bytes;
    if (!PARSE_IPV6(text, bytes)) return false;
    ENDPOINT parsed;
    parsed.family = ENDPOINT::IPV6;
    parsed.port = port;
    parsed.address = bytes;
    parsed.scope = scope;
    endpoint = parsed;
    return true;
}

bool NOT_A_NAME(std::string_view text) {
    if (text.find_first_of(":[]% \t") != std::string_view::npos) return true;
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string IPV6_TEXT(const IPV6_BYTES& bytes) {
    std::uint16_t groups[8];
    for (int k = 0; k < 8; ++k)
        groups[k] = static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xFFFF;
    if (mapped) {
        return "::ffff:" + std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
               std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
    }
    int best = -1;
    // Starting at 1 with a strict ">" below means a run needs two groups to count, and the first
    // of equally long runs wins.
    int best_length = 1;  // a single zero group is never compressed
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - k > best_length) {
            best = k;
            best_length = end - k;
        }
        k = end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            text += "::";
            // The loop's own increment skips the last group of the run: a run of 6 from group 1
            // moves k to 6, then to 7.
            k += best_length - 1;
            continue;
        }
        // After "::" the separator is already there, so no further colon is added.
        if (!text.empty() && text.back() != ':') text += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[k] >> shift) & 0xF;
            // Leading zeros are skipped, but the last digit is always written: 0x0db8 gives "db8"
            // and a zero group gives "0".
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            text += digits[digit];
        }
    }
    return text;
}

}  // namespace TESK::NET
