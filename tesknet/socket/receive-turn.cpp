// The receive turn's two sides: a waiting caller that receives from the
// connection itself, and the receive worker standing aside meanwhile. The
// rules are with the others in handle-protocol.cpp.
#include <cmath>
#include <mutex>

#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

// How soon a waiting caller that found the worker holding the receive turn
// tries it again.
constexpr double TURN_RETRY_SECONDS = 0.001;

}  // namespace

// The turn is only tried, never waited for: a worker that has it is storing
// bytes, and the news of them ends AWAIT_NEWS. `seen` is the count of news
// the caller took before its last look at what it waits for. Under a receive limit the
// caller leaves the receiving to the worker, so that the limit's waits stay
// what they were.
std::int32_t SOCKET::AWAIT_BYTES(std::uint32_t& seen, double seconds, void* into,
                                 std::int32_t len) {
    if (seconds > 0 && paced.load() == 0 && recv_limit.load() <= 0 && handle.load() != -1) {
        TESKNET_SEAM(READER_BEFORE_TURN);
        std::unique_lock<std::mutex> turn(inbound.turn, std::try_to_lock);
        // Bytes stored, or a close, since the caller last looked: it looks
        // again before anyone waits on the connection (stores are announced
        // before the turn is let go).
        if (turn.owns_lock() && wake_ups.news.load() != seen) {
            seen = wake_ups.news.load();
            return 0;
        }
        if (turn.owns_lock()) {
            inbound.reader_turns.fetch_add(1);
            // As AWAIT_NEWS waits: the wait is on the real clock, and a clock
            // a test put in place is read again at least every recheck.
            const double bound = std::fmin(seconds, WAIT_RECHECK_SECONDS);
            const auto wait_ms = static_cast<std::int32_t>(std::ceil(bound * 1000.0));
            RECEIVE_PASS pass{&channel.reader_using, wait_ms, nullptr, 0, 0, false};
            // Under the turn nobody else stores, so an empty buffer stays
            // empty: bytes received into the caller's memory now are the
            // next ones of the stream.
            // On a TLS connection the session's records go to the buffer.
            if (into != nullptr && len > 0 && AVAILABLE() == 0 &&
                (tls_layer.flags.load() & TLS_ARMED) == 0) {
                pass.into = static_cast<std::uint8_t*>(into);
                pass.len = len;
            }
            const PASS_END end = UNPACED_RECEIVE(pass, turn);
            if (end == PASS_END::DONE && pass.moved) {
                seen = NEWS();
                return pass.delivered;
            }
        } else {
            // The worker holds the turn: storing bytes, whose news ends the
            // wait, or only readying its block or finding nothing, which
            // announces nothing; the turn is tried again soon.
            AWAIT_NEWS(seen, std::fmin(WAIT_BOUND(seconds), TURN_RETRY_SECONDS));
            return 0;
        }
    }
    AWAIT_NEWS(seen, WAIT_BOUND(seconds));
    return 0;
}

// While callers keep taking turns the worker looks once a millisecond; it
// comes back once a whole millisecond went by without a new turn. A caller
// that has held one turn all that time (a long wait of its own) is waited
// out on the turn itself, so an idle wait costs the worker no wake-ups.
void SOCKET::STAND_ASIDE() {
    std::uint32_t seen = inbound.reader_turns.load();
    while (stopping.load() == 0 && paced.load() == 0) {
        PLATFORM::SLEEP_ONE_MS();
        const std::uint32_t now = inbound.reader_turns.load();
        if (now != seen) {
            seen = now;
            continue;
        }
        std::unique_lock<std::mutex> turn(inbound.turn, std::try_to_lock);
        if (!turn.owns_lock()) turn.lock();
        return;
    }
}

}  // namespace TESK
