// Address records: filled in place or made on the heap.
#include "tesknet/net/record.h"
#include "tesknet/platform/platform.h"

namespace TESK {

// Builds IPv4 records in one place, so that the port is put in network order once while the
// address is stored exactly as given. The heap makers go through the same function, and
// RECORD_PORT undoes the port conversion.
ADDRESS_RECORD IPV4_RECORD(std::int32_t ipv4, std::uint16_t port) {
    ADDRESS_RECORD record{};
    record.family = 2;
    record.port = PLATFORM::HOST_TO_NETWORK_16(port);
    record.ipv4 = ipv4;
    return record;
}

std::unique_ptr<ADDRESS_RECORD> NEW_ADDRESS(std::int32_t ipv4, std::uint16_t port) {
    return std::make_unique<ADDRESS_RECORD>(IPV4_RECORD(ipv4, port));
}

std::uint16_t RECORD_PORT(const ADDRESS_RECORD& record) {
    return PLATFORM::NETWORK_TO_HOST_16(record.port);
}

// RESOLVE reports failure as -1, which becomes a null pointer here before anything is allocated.
std::unique_ptr<ADDRESS_RECORD> NEW_HOST_ADDRESS(const std::string& host, std::uint16_t port) {
    const std::int32_t ipv4 = RESOLVE(host);
    if (ipv4 == -1) return nullptr;
    return NEW_ADDRESS(ipv4, port);
}

}  // namespace TESK
