// The unpaced put's own send: the first put of a new queue hands its bytes to
// the platform at once in the caller's thread, saving the hand-over to the
// send worker, when the put looks like an answer or a first word: bytes were
// received since the last send, or nothing was sent for SEND_NOW_QUIET_SECONDS.
// A stream of puts in quick succession is left to the worker, which takes
// many of them in one send. The send never blocks; what the connection does
// not take now is left to the worker, which is then woken.
#include <mutex>

#include "tesknet/socket.h"

namespace TESK {
namespace {

constexpr double SEND_NOW_QUIET_SECONDS = 0.001;

}  // namespace

// The turn is only tried, never waited for: a busy worker already has the
// bytes. A hold asked for before the turn was taken wins; one asked for
// after it waits, in the worker, for this send to end.
bool SOCKET::SEND_NOW() {
    if (paced.load() != 0) return false;
    if (receives_stored.load() == sent_receive_mark.load() &&
        PLATFORM::REAL_SECONDS() - last_sent_at.load() < SEND_NOW_QUIET_SECONDS) {
        return false;
    }
    std::unique_lock<std::mutex> turn(send_turn, std::try_to_lock);
    if (!turn.owns_lock() || hold_state.load() == -1) return false;
    SEND_RANGE(false);
    return !SEND_PENDING();
}

void SOCKET::NOTE_SENT() {
    sent_receive_mark.store(receives_stored.load());
    last_sent_at.store(PLATFORM::REAL_SECONDS());
    ANNOUNCE_NEWS();  // a draining CLOSE waits for this
}

}  // namespace TESK
