// Connecting to the first of several addresses that answers, racing them as
// RFC 8305 ("Happy Eyeballs" version 2) describes.
//
// Attempts start in ATTEMPT_ORDER, one every ATTEMPT_DELAY_SECONDS while
// none has connected, and the next one at once when an attempt fails (a
// refusal). Each attempt is a non-blocking connect; the caller's thread
// waits for any of them in one platform wait, so the race needs no thread.
// The first to connect wins; every other attempt is closed before the call
// returns, which also abandons its handshake.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tesknet/net.h"
#include "tesknet/net/attempt-order.h"
#include "tesknet/net/close-after-failure.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {
namespace {

struct ATTEMPT {
    std::int32_t fd;
    ENDPOINT peer;
};

void CLOSE_ALL(std::vector<ATTEMPT>& attempts) {
    for (const ATTEMPT& attempt : attempts) CLOSE_HANDLE(attempt.fd);
    attempts.clear();
}

// Milliseconds to wait until `until` (rounded up, so no wait ends early);
// -1 for no limit.
std::int32_t MILLISECONDS_UNTIL(double until, double now) {
    if (std::isinf(until)) return -1;
    const double left = std::ceil((until - now) * 1000.0);
    return static_cast<std::int32_t>(std::clamp(left, 0.0, 86400000.0));
}

}  // namespace

ERROR_CODE CONNECT_ANY(std::int32_t& handle, ENDPOINT& connected,
                       const std::vector<ENDPOINT>& addresses, double timeout_seconds) {
    KEEP_NETWORK_STARTUP();
    const std::vector<ENDPOINT> order = NET::ATTEMPT_ORDER(addresses);
    if (order.empty()) return ERROR_RESOLVE;
    const double start = PLATFORM::REAL_SECONDS();
    const double deadline = timeout_seconds > 0 ? start + timeout_seconds : INFINITY;
    std::vector<ATTEMPT> pending;
    std::size_t next = 0;
    double next_at = start;
    bool any_socket = false;
    ERROR_CODE failure = ERROR_CONNECT;
    std::int32_t last_error = 0;  // the system's code of the latest failure

    for (;;) {
        double now = PLATFORM::REAL_SECONDS();
        if (now >= deadline) break;
        // Start the next attempt when its time has come, or at once when
        // nothing is pending (the previous one failed).
        if (next < order.size() &&
            pending.size() < static_cast<std::size_t>(PLATFORM::MAX_CONNECT_WAITS) &&
            (now >= next_at || pending.empty())) {
            const ENDPOINT& peer = order[next++];
            const std::int32_t fd = PLATFORM::STREAM_SOCKET(peer.family);
            if (fd == -1) continue;  // this family may be missing here
            any_socket = true;
            if (PLATFORM::SET_REUSE_ADDRESS(fd) != 0) {
                failure = ERROR_REUSE;
                last_error = PLATFORM::LAST_ERROR();
                CLOSE_HANDLE(fd);
                continue;
            }
            const std::int32_t started = PLATFORM::START_CONNECT(fd, peer);
            if (started == 0) {
                CLOSE_ALL(pending);
                pending.push_back({fd, peer});
                break;
            }
            if (started != PLATFORM::WOULD_BLOCK) {
                last_error = PLATFORM::LAST_ERROR();
                CLOSE_HANDLE(fd);
                continue;
            }
            pending.push_back({fd, peer});
            next_at = now + CONNECT_ATTEMPT_DELAY_SECONDS;
            continue;
        }
        if (pending.empty()) break;  // every address failed

        const double until = next < order.size() ? std::min(next_at, deadline) : deadline;
        std::vector<std::int32_t> fds;
        for (const ATTEMPT& attempt : pending) fds.push_back(attempt.fd);
        const std::int32_t ready = PLATFORM::WAIT_CONNECTS(
            fds.data(), static_cast<std::int32_t>(fds.size()), MILLISECONDS_UNTIL(until, now));
        if (ready < 0) continue;
        const std::int32_t outcome = PLATFORM::CONNECT_OUTCOME(pending[ready].fd);
        if (outcome == PLATFORM::WOULD_BLOCK) continue;
        if (outcome != 0) last_error = PLATFORM::LAST_ERROR();
        const ATTEMPT finished = pending[ready];
        pending.erase(pending.begin() + ready);
        if (outcome == 0) {
            CLOSE_ALL(pending);
            pending.push_back(finished);
            break;
        }
        CLOSE_HANDLE(finished.fd);
        next_at = PLATFORM::REAL_SECONDS();  // a refusal starts the next at once
    }

    // Exactly one pending attempt here means it connected; anything else
    // pending lost to the deadline.
    if (pending.size() == 1 && PLATFORM::CONNECT_OUTCOME(pending[0].fd) == 0 &&
        PLATFORM::SET_BLOCKING(pending[0].fd) == 0) {
        handle = pending[0].fd;
        connected = pending[0].peer;
        return ERROR_NONE;
    }
    const bool timed_out = !pending.empty() || PLATFORM::REAL_SECONDS() >= deadline;
    CLOSE_ALL(pending);
    connected = order.front();
    // What ERROR_DETAIL reports: the time-out, or the latest attempt's failure.
    if (timed_out) {
        PLATFORM::SET_TIMED_OUT();
    } else {
        PLATFORM::SET_LAST_ERROR(last_error);
    }
    return any_socket ? failure : ERROR_INIT;
}

}  // namespace TESK
