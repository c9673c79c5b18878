// Host text to an IPv4 address.
#include <string_view>

#include "tesknet/net.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {

std::int32_t RESOLVE(const std::string& host) {
    KEEP_NETWORK_STARTUP();
    // A NUL byte would end the text early for the platform; cutting at the
    // first "/" must not let a text holding one through.
    if (host.find('\0') != std::string::npos) return -1;
    const std::int32_t dotted = PLATFORM::DOTTED_TO_IPV4(host);
    if (dotted != -1) return dotted;

    // Only the exact lower-case prefix is removed, as often as it repeats.
    constexpr std::string_view web_prefix = "http://";
    std::string_view name = host;
    while (name.starts_with(web_prefix)) name.remove_prefix(web_prefix.size());
    return PLATFORM::LOOKUP_IPV4(HOST_PART(std::string(name)));
}

}  // namespace TESK
