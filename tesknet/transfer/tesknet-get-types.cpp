// The typed GET overloads: arrays of 8-, 16-, 32- and 64-bit elements, stored
// as the bytes arrive, with a time-out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"
#include "tesknet/socket/round-half-even.h"
#include "tesknet/transfer/wait-for-buffered.h"
#include "tesknet/transfer/write-position-check.h"

namespace TESK {
namespace TRANSFER {

void CHECK_WRITE_POSITION(const std::uint8_t* current, const std::uint8_t* end, int line) {
    if (std::less<const std::uint8_t*>()(current, end)) return;
    std::fprintf(stderr, "%s(%d): assertion failed at %s: %s", "tesknet-get-types", line,
                 "TESK.SOCKET.GET", "current <@data_ + elems");
    std::fputs("\r\n", stderr);
    std::exit(1);
}

}  // namespace TRANSFER

namespace {

// Takes up to `total` bytes into `first` as they arrive, until all are there,
// the time-out passes or the object is closed with nothing buffered; the
// first attempt is made at once. With `peek` (only with timeout -1 here) the
// one attempt leaves the bytes buffered. Returns the bytes taken.
std::int32_t TAKE(SOCKET& socket, std::uint8_t* first, std::int32_t total, std::int32_t timeout,
                  std::int32_t peek, int line) {
    const DEADLINE deadline = DEADLINE::MILLISECONDS(timeout);
    const std::uint8_t* const end = first + total;
    std::uint8_t* current = first;
    std::int32_t wanted = total;
    std::uint32_t news = socket.NEWS();
    while (wanted > 0) {
        const std::int32_t n = std::min(wanted, socket.AVAILABLE());
        if (n > 0) {
            TRANSFER::CHECK_WRITE_POSITION(current, end, line);
            const std::int32_t got = socket.GET_RAW(current, n, peek);
            current += got;
            wanted -= got;
            if (wanted == 0) break;
        }
        const double left = deadline.LEFT();
        if (left <= 0) break;
        if (socket.IS_CLOSED() && socket.AVAILABLE() == 0) break;
        // A waiting reader may receive straight into its own memory.
        TRANSFER::CHECK_WRITE_POSITION(current, end, line);
        const std::int32_t got = peek != 0 ? socket.AWAIT_BYTES(news, left)
                                           : socket.AWAIT_BYTES(news, left, current, wanted);
        current += got;
        wanted -= got;
    }
    return total - wanted;
}

// A waiting peek: waits until all `total` bytes are buffered, then copies them
// at once and leaves them. Returns the bytes copied: all, fewer when the
// receive limit clips the copy, or 0 when they did not arrive in time.
std::int32_t PEEK_ALL(SOCKET& socket, std::uint8_t* first, std::int32_t total, std::int32_t timeout,
                      int line) {
    if (total == 0 || !TRANSFER::WAIT_FOR_BUFFERED(socket, total, timeout)) return 0;
    TRANSFER::CHECK_WRITE_POSITION(first, first + total, line);
    return socket.GET_RAW(first, total, -1);
}

template <typename ELEMENT>
std::int32_t GET_ELEMENTS(SOCKET& socket, ELEMENT* data_, std::int32_t& elems, std::int32_t timeout,
                          std::int32_t peek, int line) {
    constexpr std::int64_t width = sizeof(ELEMENT);
    if (elems < 0) return 0;
    const std::int64_t total = elems * width;
    if (total > std::numeric_limits<std::int32_t>::max()) return 0;
    auto* const first = reinterpret_cast<std::uint8_t*>(data_);
    const auto bytes = static_cast<std::int32_t>(total);
    const std::int32_t taken = peek != 0 && timeout != -1
                                   ? PEEK_ALL(socket, first, bytes, timeout, line)
                                   : TAKE(socket, first, bytes, timeout, peek, line);
    elems = ROUND_HALF_EVEN(taken / static_cast<double>(width));
    return taken == bytes && bytes > 0 ? bytes : 0;
}

}  // namespace

std::int32_t SOCKET::GET(std::uint16_t* data_, std::int32_t& elems, std::int32_t timeout,
                         std::int32_t peek) {
    return GET_ELEMENTS(*this, data_, elems, timeout, peek, 64);
}

std::int32_t SOCKET::GET(std::int32_t* data_, std::int32_t& elems, std::int32_t timeout,
                         std::int32_t peek) {
    return GET_ELEMENTS(*this, data_, elems, timeout, peek, 65);
}

std::int32_t SOCKET::GET(std::int64_t* data_, std::int32_t& elems, std::int32_t timeout,
                         std::int32_t peek) {
    return GET_ELEMENTS(*this, data_, elems, timeout, peek, 66);
}

std::int32_t SOCKET::GET(std::uint8_t* data_, std::int32_t& elems, std::int32_t timeout,
                         std::int32_t peek) {
    return GET_ELEMENTS(*this, data_, elems, timeout, peek, 67);
}

}  // namespace TESK
