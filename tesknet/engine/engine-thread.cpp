// One engine thread: waits on its readiness set, serves the objects whose
// connection is ready or who were notified, and once a millisecond serves
// the objects in its tick list (paced ones with bytes to move, unpaced ones
// whose backlog is full, streams being drained before their close).
//
// What each object gets from its thread, paced or unpaced as it is now:
// - Receive: the object's receive cycle, run without waiting, when the
//   connection is readable: unpaced at once, paced at the next tick (one
//   chunk a tick, as its worker takes). While a readable connection waits
//   for its tick it is not watched for reading, so it costs no wake-ups.
// - Send: the send cycle, when bytes are pending and the connection is not
//   known to be full: unpaced at once, paced at the next tick. A connection
//   that took fewer bytes than offered is watched for writing.
// - A caller receiving for itself (the receive turn, handle-protocol.cpp
//   rule 13) makes the thread stand aside: the connection is not watched
//   for reading until a tick passes without a new turn of a caller's.
// - TLS: what the session holds beyond a cycle's room (plaintext of a record
//   larger than a paced chunk, an end seen after plaintext) is taken at the
//   next tick, as a readable connection's bytes are, since no readiness
//   will report it.
// - A receive pass that stored nothing, and a send that moved nothing right
//   after the connection was reported writable, are tried again at the next
//   tick rather than on readiness, so that a condition the readiness set
//   keeps reporting (an error held on a datagram socket, a datagram the
//   system refuses) costs a pass a millisecond, not a busy thread.
#include <algorithm>
#include <cmath>

#include "tesknet/engine/engine-core.h"

namespace TESK {
namespace {

constexpr double TICK_SECONDS = 0.001;
constexpr std::int32_t REPORTS_AT_ONCE = 256;
constexpr double SEND_AGAIN_SECONDS = 0.010;

}  // namespace

void ENGINE_THREAD::RUN(void* thread) {
    PLATFORM::USE_PRECISE_SLEEPS();
    auto* self = static_cast<ENGINE_THREAD*>(thread);
    self->LOOP();
    std::lock_guard<std::mutex> lock(self->mutex);
    self->exited = true;
    self->let_go.notify_all();
}

void ENGINE_THREAD::LOOP() {
    PLATFORM::READINESS ready[REPORTS_AT_ONCE];
    std::vector<ENGINE_SLOT*> taken;
    std::vector<ENGINE_SLOT*> going;
    std::vector<ENGINE_SLOT*> joined;
    std::vector<ENGINE_SLOT*> ticking;
    double next_tick = 0.0;
    for (;;) {
        double timeout = -1.0;
        const bool ticks = !busy.empty() || !holders.empty();
        if (ticks) timeout = std::max(0.0, next_tick - PLATFORM::REAL_SECONDS());
        const std::int32_t n =
            PLATFORM::WAIT_FOR_READINESS(poller, ready, REPORTS_AT_ONCE, timeout);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) return;
            taken.swap(inbox);
            for (ENGINE_SLOT* slot : taken) slot->queued = false;
            going.swap(leaving);
            joined.swap(joining);
        }
        // Known before the reports are read; one that finds no memory is
        // tried again after the next wait.
        for (std::size_t i = 0; i < joined.size(); ++i) {
            try {
                by_key.emplace(joined[i]->key, joined[i]);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                joining.insert(joining.end(), joined.begin() + static_cast<std::ptrdiff_t>(i),
                               joined.end());
                break;
            }
        }
        joined.clear();
        for (ENGINE_SLOT* slot : going) slot->dropping = true;
        for (std::int32_t i = 0; i < n; ++i) {
            const auto found = by_key.find(ready[i].key);
            if (found == by_key.end() || found->second->dropping) continue;
            ENGINE_SLOT* slot = found->second;
            if ((ready[i].events & PLATFORM::READABLE) != 0) slot->readable = true;
            if ((ready[i].events & PLATFORM::WRITABLE) != 0) {
                slot->writable = true;
                slot->writable_reported = true;
            }
            SERVE(slot, WHY::READY);
        }
        for (ENGINE_SLOT* slot : taken) {
            if (!slot->dropping) SERVE(slot, WHY::NOTIFIED);
        }
        taken.clear();
        const double now = PLATFORM::REAL_SECONDS();
        if ((!busy.empty() || !holders.empty()) && now >= next_tick) {
            // Ticks come 1 ms after the previous one was due; a thread that
            // was idle or fell more than a tick behind ticks now and starts
            // the grid afresh.
            next_tick =
                next_tick + TICK_SECONDS < now ? now + TICK_SECONDS : next_tick + TICK_SECONDS;
            ticking.swap(busy);
            for (ENGINE_SLOT* slot : ticking) slot->busy = false;
            for (ENGINE_SLOT* slot : ticking) {
                if (!slot->dropping) SERVE(slot, WHY::TICK);
            }
            ticking.clear();
            GIVE_BACK_IDLE_BLOCKS();
        }
        for (ENGINE_SLOT* slot : going) LET_GO(slot);
        going.clear();
    }
}

void ENGINE_THREAD::SERVE(ENGINE_SLOT* slot, WHY why) {
    SOCKET& socket = *slot->socket;
    const bool tick = why == WHY::TICK;
    // Whatever is served may have made a block.
    if (!slot->holding) {
        slot->holding = true;
        slot->holding_news = ENGINE_CORE::NEWS(socket);
        holders.push_back(slot);
    }
    // A hold is acknowledged at once, also without a connection; nothing is
    // sent until the release. A release that came since the last
    // acknowledgement first lets one cycle send, as a released worker's
    // cycle does (so a second call may be needed to acknowledge).
    slot->turn_taken = false;
    if (ENGINE_CORE::HELD(socket)) slot->turn_taken = !ENGINE_CORE::SEND(socket);
    if (ENGINE_CORE::HELD(socket) && !slot->turn_taken) {
        slot->turn_taken = !ENGINE_CORE::SEND(socket);
    }
    const bool held = ENGINE_CORE::HELD(socket);
    const std::uint32_t closes = ENGINE_CORE::CLOSES(socket);
    const std::int32_t fd = socket.handle.load();
    if (fd != slot->watched || closes != slot->watched_closes) {
        WATCH_HANDLE(slot, fd, closes);
        slot->watched_closes = closes;
    }
    if (fd == -1 || slot->watched == -1) {
        // No connection; or one the readiness set refused, tried again at
        // the next tick.
        if ((fd != -1 || slot->turn_taken) && !slot->busy) {
            slot->busy = true;
            busy.push_back(slot);
        }
        return;
    }
    const bool paced = socket.paced.load() != 0;
    const bool run = tick || !paced;
    if (tick) slot->resting = false;
    if (tick && slot->aside) {
        // Back once a whole tick passed without a caller's new turn.
        const std::uint32_t turns = ENGINE_CORE::READER_TURNS(socket);
        if (turns == slot->aside_turns) {
            slot->aside = false;
            slot->readable = true;
        }
        slot->aside_turns = turns;
    }
    if (run && slot->readable && !slot->ending && !slot->aside) {
        slot->readable = false;
        const std::uint32_t before = ENGINE_CORE::NEWS(socket);
        if (!ENGINE_CORE::RECEIVE(socket, chunk)) {
            slot->aside = true;
            slot->aside_turns = ENGINE_CORE::READER_TURNS(socket);
        } else if (ENGINE_CORE::BACKLOG_FULL(socket)) {
            slot->readable = true;  // again at each tick until a reader makes room
        } else if (ENGINE_CORE::NEWS(socket) == before && !slot->ending) {
            slot->resting = true;
        }
        // Closed: the watch is put right when the slot is next served (a
        // close notifies only where the set keeps closed handles).
        if (socket.handle.load() != fd) return;
    }
    // What a TLS session opened beyond the room it was given (a record
    // larger than a paced chunk, records that came in one burst) or an end
    // it saw after plaintext is there to take without the connection being
    // readable, which it may never be again: served again at the next tick,
    // as the readable are. Taking the last of it clears the flag.
    if (!slot->aside && !slot->ending && ENGINE_CORE::TLS_HOLDS_BYTES(socket)) {
        slot->readable = true;
        slot->resting = false;
    }

    // A send is due when something changed (a put, a destination, a
    // release: a notification), when the set reported the connection
    // writable, or SEND_AGAIN_SECONDS after the last attempt, as a worker's
    // waits for a full connection or for a change last at most 10 ms.
    if (why == WHY::NOTIFIED) slot->send_asked = true;
    bool pending = ENGINE_CORE::SEND_PENDING(socket);
    const double now = PLATFORM::REAL_SECONDS();
    const bool due = slot->send_asked || slot->writable_reported || now >= slot->send_again_at;
    if (run && pending && !held && slot->writable && due) {
        const std::uint32_t progress = ENGINE_CORE::SEND_PROGRESS(socket);
        if (!ENGINE_CORE::SEND(socket)) slot->turn_taken = true;
        if (socket.handle.load() != fd) return;
        pending = ENGINE_CORE::SEND_PENDING(socket);
        // More pending after bytes moved, or after an attempt on a
        // connection only assumed writable: watched for writing. Nothing
        // moved though the set said writable (bytes the system refuses, no
        // destination): left for a change or the next attempt.
        const bool moved = ENGINE_CORE::SEND_PROGRESS(socket) != progress;
        if (pending) {
            slot->send_again_at = now + SEND_AGAIN_SECONDS;
            if (moved || !slot->writable_reported) slot->writable = false;
        }
        slot->send_asked = false;
        slot->writable_reported = false;
    } else if (pending && !slot->writable && now >= slot->send_again_at) {
        // The set reports writable only once a good part of the connection's
        // buffer is free; a worker offers bytes again every 10 ms, and a
        // connection may take a few before that.
        slot->writable = true;
    }
    if (slot->ending && run) {
        DRAIN_STEP(slot);
        if (socket.handle.load() != fd) return;
    }

    std::uint32_t interest = 0;
    if (!slot->readable && !slot->resting && !slot->ending && !slot->aside) {
        interest |= PLATFORM::READABLE;
    }
    if (pending && !held && !slot->writable) interest |= PLATFORM::WRITABLE;
    SET_INTEREST(slot, interest);
    const bool ticks = slot->ending || slot->resting || slot->aside || slot->readable ||
                       (pending && !held) || slot->interest != interest || slot->turn_taken;
    if (ticks && !slot->busy) {
        slot->busy = true;
        busy.push_back(slot);
    }
}

// Watches `fd` for the slot in place of what it watched. A number the system
// gave out again may still name another slot's closed handle in
// `by_handle`: that handle left the set when it was closed, so only the
// slot named there now unwatches the number. The handle watched is new to
// the set (whatever had its number before was closed, which took it out),
// or one its opening added itself under the slot's key (WATCH_OPENING),
// which is taken as it is.
void ENGINE_THREAD::WATCH_HANDLE(ENGINE_SLOT* slot, std::int32_t fd, std::uint32_t closes) {
    if (slot->watched != -1) {
        const auto owner = by_handle.find(slot->watched);
        if (owner != by_handle.end() && owner->second == slot) {
            PLATFORM::FORGET(poller, slot->watched);
            by_handle.erase(owner);
        }
    }
    slot->watched = -1;
    slot->interest = 0;
    slot->readable = false;
    slot->writable = true;
    slot->writable_reported = false;
    slot->resting = false;
    slot->aside = false;
    slot->ending = false;
    if (fd == -1) return;
    SOCKET& socket = *slot->socket;
    const bool added = slot->added.load() == fd && slot->added_closes.load() == closes;
    // A close under way holds the mutex: tried again at the next tick.
    std::unique_lock<std::mutex> no_close(ENGINE_CORE::CLOSE_MUTEX(socket), std::defer_lock);
    if (!added) {
        if (!no_close.try_lock() || socket.handle.load() != fd) return;
        if (PLATFORM::START_WATCHING(poller, fd, slot->key, PLATFORM::READABLE) != 0) return;
    }
    try {
        by_handle[fd] = slot;
    } catch (...) {
        // Unwatched only where the call is sure to name this handle.
        if (no_close.owns_lock()) PLATFORM::UNWATCH(poller, fd);
        return;
    }
    slot->watched = fd;
    slot->interest = PLATFORM::READABLE;
}

void ENGINE_THREAD::SET_INTEREST(ENGINE_SLOT* slot, std::uint32_t interest) {
    if (interest == slot->interest) return;
    SOCKET& socket = *slot->socket;
    std::unique_lock<std::mutex> no_close(ENGINE_CORE::CLOSE_MUTEX(socket), std::try_to_lock);
    // Not changed: a close holds the mutex or has given the handle back, or
    // the set refused; the tick tries again while it differs (and, finding
    // the handle given back, forgets it).
    if (no_close.owns_lock() && socket.handle.load() == slot->watched &&
        ENGINE_CORE::CLOSES(socket) == slot->watched_closes &&
        PLATFORM::WATCH(poller, slot->watched, slot->key, interest) == 0) {
        slot->interest = interest;
    }
}

// The engine's side of CLOSE's drain for a stream that ended under a
// receive: the same conditions as WAIT_FOR_DRAIN, looked at once a serve
// instead of in a wait, TLS's close notification after the queue, and then
// the close that the worker would make.
void ENGINE_THREAD::DRAIN_STEP(ENGINE_SLOT* slot) {
    SOCKET& socket = *slot->socket;
    if (ENGINE_CORE::CLOSED_SINCE(socket, slot->ending_seen)) {
        slot->ending = false;
        return;
    }
    const std::uint32_t progress = ENGINE_CORE::SEND_PROGRESS(socket);
    const double now = PLATFORM::REAL_SECONDS();
    if (progress != slot->ending_progress) {
        slot->ending_progress = progress;
        slot->ending_since = now;
    }
    if (ENGINE_CORE::SEND_PENDING(socket) && !ENGINE_CORE::NOBODY_SENDS(socket) &&
        now - slot->ending_since < ENGINE_CORE::LINGER(socket)) {
        return;
    }
    // What was queued went first; TLS's close notification goes last, with
    // a linger of its own, as CLOSE sends it.
    if (!slot->ending_goodbye) {
        slot->ending_goodbye = true;
        if (ENGINE_CORE::TLS_SAY_GOODBYE(socket)) {
            slot->ending_since = now;
            return;
        }
    }
    slot->ending = false;
    const std::uint32_t seen = slot->ending_seen;
    ENGINE_CORE::CLOSE_UNDRAINED(socket, &seen, slot->ending_why);
}

// An object is quiet when its count of news (bytes stored, sends that moved
// bytes, closes) did not change since the last tick. A turn taken is tried
// again at the next tick; bytes unread or pending bring the object back to
// the list when they are read (the reader notifies) or sent (the engine
// serves it).
void ENGINE_THREAD::GIVE_BACK_IDLE_BLOCKS() {
    std::size_t kept = 0;
    for (ENGINE_SLOT* slot : holders) {
        SOCKET& socket = *slot->socket;
        const std::uint32_t news = ENGINE_CORE::NEWS(socket);
        const bool keep =
            slot->dropping || news != slot->holding_news || !ENGINE_CORE::GIVE_BACK_BLOCKS(socket);
        slot->holding_news = news;
        if (keep) {
            holders[kept++] = slot;
        } else {
            slot->holding = false;
        }
    }
    holders.resize(kept);
}

void ENGINE_THREAD::LET_GO(ENGINE_SLOT* slot) {
    WATCH_HANDLE(slot, -1, 0);
    by_key.erase(slot->key);
    busy.erase(std::remove(busy.begin(), busy.end(), slot), busy.end());
    holders.erase(std::remove(holders.begin(), holders.end(), slot), holders.end());
    std::lock_guard<std::mutex> lock(mutex);
    inbox.erase(std::remove(inbox.begin(), inbox.end(), slot), inbox.end());
    joining.erase(std::remove(joining.begin(), joining.end(), slot), joining.end());
    slot->left = true;
    let_go.notify_all();
}

}  // namespace TESK
