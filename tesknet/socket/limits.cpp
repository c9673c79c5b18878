// Rate limits, measured rates and the address accessor.
#include "tesknet/socket.h"
#include "tesknet/socket/round-half-even.h"

namespace TESK {

// A kilobyte is 1024 bytes and the limit is kept in whole bytes: 1.5 stores 1536, while 0.3 gives
// 307.2, stores 307 and reads back through RECV_LIMIT as about 0.2998.
void SOCKET::SET_RECV_LIMIT(double kilobytes_per_second) {
    recv_limit.store(ROUND_HALF_EVEN(1024.0 * kilobytes_per_second));
}

void SOCKET::SET_SEND_LIMIT(double kilobytes_per_second) {
    send_limit.store(ROUND_HALF_EVEN(1024.0 * kilobytes_per_second));
}

double SOCKET::RECV_LIMIT() {
    return recv_limit.load() / 1024.0;
}

double SOCKET::SEND_LIMIT() {
    return send_limit.load() / 1024.0;
}

std::int32_t SOCKET::RECV_RATE() {
    // The count is read under the buffer's mutex; the limits are atomics and need none.
    SCOPED_LOCK lock(recv_mutex);
    return recv_rate_count;
}

std::int32_t SOCKET::SEND_RATE() {
    SCOPED_LOCK lock(send_mutex);
    return send_rate_count;
}

// The reference is to the live record, which a later opening or accept overwrites; copy it to keep
// an earlier address.
ADDRESS_RECORD& SOCKET::ADDRESS() {
    return address;
}

}  // namespace TESK
