// Address conversion and IPv4 name lookup, thread-safe.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tesknet/platform/platform.h"
#include "tesknet/platform/system-address.h"

namespace TESK::PLATFORM {
namespace {

// The calling thread's last lookup: 0 after a success, else getaddrinfo's
// result (EAI_SYSTEM with the errno of its failure).
thread_local int last_lookup = 0;
// Means something only while last_lookup is EAI_SYSTEM; kept apart because later calls may change
// errno before LOOKUP_FAILURE reads it.
thread_local int last_lookup_errno = 0;

// The system's answer for the name in one family (AF_UNSPEC: both), freed
// when it goes out of scope; null, with the failure in last_lookup, when
// nothing was found.
struct ANSWER_FREE {
    void operator()(addrinfo* answer) const { ::freeaddrinfo(answer); }
};
using ANSWER = std::unique_ptr<addrinfo, ANSWER_FREE>;

ANSWER LOOKUP(const std::string& name, int family) {
    // Set before the checks, so that a name turned away without a lookup reports its own failure
    // and not the outcome of an earlier one.
    last_lookup = EAI_NONAME;
    // c_str() would end at a NUL byte, and the resolver would then look up a shorter name than the
    // caller gave.
    if (name.empty() || name.find('\0') != std::string::npos) return nullptr;
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    last_lookup = ::getaddrinfo(name.c_str(), nullptr, &hints, &answer);
    last_lookup_errno = errno;
    if (last_lookup != 0 || answer == nullptr) {
        // A success without a list counts as an unknown name, so a null return always leaves a
        // failure code for LOOKUP_FAILURE.
        if (last_lookup == 0) last_lookup = EAI_NONAME;
        if (answer != nullptr) ::freeaddrinfo(answer);
        return nullptr;
    }
    return ANSWER(answer);
}

}  // namespace

std::int32_t DOTTED_TO_IPV4(const std::string& text) {
    if (text.find('\0') != std::string::npos) return -1;
    in_addr_t value = ::inet_addr(text.c_str());
    std::int32_t result;
    // Copies the bits unchanged, so the network byte order stays. inet_addr's failure value has
    // all bits set and reads as -1 here, without a branch of its own.
    std::memcpy(&result, &value, sizeof(result));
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
    if (last_lookup == 0) return {};
    if (last_lookup == EAI_SYSTEM) return ERROR_MESSAGE(last_lookup_errno);
    return ::gai_strerror(last_lookup);
}

std::vector<ENDPOINT> LOOKUP_ALL(const std::string& name) {
    const ANSWER answer = LOOKUP(name, AF_UNSPEC);
    if (!answer) return {};
    // The endpoints are built while `answer` still owns the list, which is freed on return.
    return SYSTEM::ENDPOINTS_OF(answer.get());
}

std::uint32_t ZONE_INDEX(const std::string& name) {
    // 0 is never a real interface index, so it can stand for "none", as it does in if_nametoindex.
    if (name.empty() || name.find('\0') != std::string::npos) return 0;
    return ::if_nametoindex(name.c_str());
}

std::string IPV4_TO_DOTTED(std::int32_t ipv4) {
    in_addr address{};
    std::memcpy(&address, &ipv4, sizeof(ipv4));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

std::uint16_t HOST_TO_NETWORK_16(std::uint16_t value) {
    return htons(value);
}
std::uint16_t NETWORK_TO_HOST_16(std::uint16_t value) {
    return ntohs(value);
}

}  // namespace TESK::PLATFORM
