// Address conversion and IPv4 name lookup on Winsock, thread-safe.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "tesknet/platform/platform.h"
#include "tesknet/platform/system-address.h"
#include "tesknet/platform/windows/handles.h"

namespace TESK::PLATFORM {
namespace {

// The calling thread's last lookup: 0 after a success, else the Winsock
// error getaddrinfo gave.
thread_local int last_lookup = 0;

// The system's answer for the name in one family (AF_UNSPEC: both), freed
// when it goes out of scope; null, with the failure in last_lookup, when
// nothing was found.
struct ANSWER_FREE {
    void operator()(addrinfo* answer) const { ::freeaddrinfo(answer); }
};
using ANSWER = std::unique_ptr<addrinfo, ANSWER_FREE>;

ANSWER LOOKUP(const std::string& name, int family) {
    last_lookup = WSAHOST_NOT_FOUND;
    if (name.empty() || name.find('\0') != std::string::npos) return nullptr;
    if (!WINDOWS::NETWORK_STARTED()) {
        last_lookup = WSANOTINITIALISED;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    last_lookup = ::getaddrinfo(name.c_str(), nullptr, &hints, &answer);
    if (last_lookup != 0 || answer == nullptr) {
        if (last_lookup == 0) last_lookup = WSAHOST_NOT_FOUND;
        if (answer != nullptr) ::freeaddrinfo(answer);
        return nullptr;
    }
    return ANSWER(answer);
}

}  // namespace

std::int32_t DOTTED_TO_IPV4(const std::string& text) {
    if (text.find('\0') != std::string::npos) return -1;
    const unsigned long value = ::inet_addr(text.c_str());
    const auto bits = static_cast<std::uint32_t>(value);
    std::int32_t result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

std::int32_t LOOKUP_IPV4(const std::string& name) {
    const ANSWER answer = LOOKUP(name, AF_INET);
    if (!answer) return -1;
    for (const addrinfo* entry = answer.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::int32_t result;
            std::memcpy(&result, &address->sin_addr, sizeof(result));
            return result;
        }
    }
    return -1;
}

std::string LOOKUP_FAILURE() {
    return last_lookup == 0 ? std::string() : ERROR_MESSAGE(last_lookup);
}

std::vector<ENDPOINT> LOOKUP_ALL(const std::string& name) {
    const ANSWER answer = LOOKUP(name, AF_UNSPEC);
    if (!answer) return {};
    return SYSTEM::ENDPOINTS_OF(answer.get());
}

std::uint32_t ZONE_INDEX(const std::string&) {
    return 0;
}

std::string IPV4_TO_DOTTED(std::int32_t ipv4) {
    // Built here rather than by inet_ntop, which needs Winsock started.
    std::uint8_t bytes[4];
    std::memcpy(bytes, &ipv4, sizeof(bytes));
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

std::uint16_t HOST_TO_NETWORK_16(std::uint16_t value) {
    return ::htons(value);
}
std::uint16_t NETWORK_TO_HOST_16(std::uint16_t value) {
    return ::ntohs(value);
}

}  // namespace TESK::PLATFORM
