// Host text to every address it has, both families.
#include <string_view>

#include "tesknet/net.h"
#include "tesknet/net/address-literal.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {

std::vector<ENDPOINT> RESOLVE_ALL(const std::string& host, std::uint16_t port) {
    KEEP_NETWORK_STARTUP();
    if (host.find('\0') != std::string::npos) return {};
    // The whole text as dotted IPv4 first, as RESOLVE takes it.
    const std::int32_t dotted = PLATFORM::DOTTED_TO_IPV4(host);
    if (dotted != -1) return {IPV4_ENDPOINT(dotted, port)};

    constexpr std::string_view web_prefix = "http://";
    std::string_view rest = host;
    while (rest.starts_with(web_prefix)) rest.remove_prefix(web_prefix.size());
    const std::string name = HOST_PART(std::string(rest));
    ENDPOINT literal;
    if (NET::PARSE_LITERAL(name, port, literal)) return {literal};
    // What cannot be a name fails as an empty one does: at once, with the
    // resolver's "not found" for ERROR_DETAIL.
    if (name.empty() || NET::NOT_A_NAME(name)) return PLATFORM::LOOKUP_ALL(std::string());
    std::vector<ENDPOINT> found = PLATFORM::LOOKUP_ALL(name);
    for (ENDPOINT& endpoint : found) endpoint.port = port;
    return found;
}

}  // namespace TESK
