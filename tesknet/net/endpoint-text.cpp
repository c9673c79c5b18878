// An address record as text.
#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK {

std::string ENDPOINT_TEXT(const ADDRESS_RECORD& record) {
    return "{address: " + PLATFORM::IPV4_TO_DOTTED(record.ipv4) +
           ", port: " + std::to_string(PLATFORM::NETWORK_TO_HOST_16(record.port)) + "}";
}

}  // namespace TESK
