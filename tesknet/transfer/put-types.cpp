// The typed PUT overloads: arrays of 8-, 16-, 32- and 64-bit elements, queued
// as they lie in memory, in one piece on the wire.
#include <limits>

#include "tesknet/socket.h"

namespace TESK {
namespace {

// The byte count of `elems` elements of `width` bytes, or -1 when `elems` is
// negative or the count does not fit an int32.
std::int64_t BYTE_COUNT(std::int32_t elems, std::int64_t width) {
    if (elems < 0) return -1;
    const std::int64_t bytes = elems * width;
    return bytes > std::numeric_limits<std::int32_t>::max() ? -1 : bytes;
}

}  // namespace

std::int32_t SOCKET::PUT_ELEMENTS(const void* data, std::int32_t elems, std::int32_t width,
                                  std::int32_t timeout) {
    if (IS_CLOSED()) return 0;
    const std::int64_t bytes = BYTE_COUNT(elems, width);
    if (bytes < 0) return 0;
    SCOPED_LOCK put(outbound.put_mutex);
    return PUT_ALL(data, bytes, width, timeout);
}

std::int32_t SOCKET::PUT(const std::uint8_t* data, const std::int32_t& elems,
                         std::int32_t timeout) {
    return PUT_ELEMENTS(data, elems, sizeof(*data), timeout);
}

std::int32_t SOCKET::PUT(const std::uint16_t* data, const std::int32_t& elems,
                         std::int32_t timeout) {
    return PUT_ELEMENTS(data, elems, sizeof(*data), timeout);
}

std::int32_t SOCKET::PUT(const std::int32_t* data, const std::int32_t& elems,
                         std::int32_t timeout) {
    return PUT_ELEMENTS(data, elems, sizeof(*data), timeout);
}

std::int32_t SOCKET::PUT(const std::int64_t* data, const std::int32_t& elems,
                         std::int32_t timeout) {
    return PUT_ELEMENTS(data, elems, sizeof(*data), timeout);
}

}  // namespace TESK
