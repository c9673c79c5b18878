// The engine's life: its threads start with it and stop with it, and its
// objects take a place on one of them for theirs.
#include "tesknet/engine.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "tesknet/engine/engine-core.h"

namespace TESK {
namespace {

// An engine thread runs cycles and the system's calls, never a caller's code.
constexpr std::size_t ENGINE_STACK_BYTES = 256 * 1024;

// A positive request is only capped at MOST_THREADS. Zero or less means automatic:
// hardware_concurrency may report 0 when the count is unknown, so the clamp's lower bound still
// gives one thread.
std::int32_t THREADS_FOR(std::int32_t asked) {
    if (asked > 0) return std::min(asked, ENGINE::MOST_THREADS);
    const auto cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, ENGINE::MOST_AUTOMATIC_THREADS);
}

}  // namespace

ENGINE::ENGINE(std::int32_t threads) : core(std::make_shared<ENGINE_CORE>(THREADS_FOR(threads))) {}

ENGINE::~ENGINE() {
    // The core is shared, so dropping this reference need not destroy it; the threads are stopped
    // here whoever else still holds it.
    core->STOP();
}

std::int32_t ENGINE::THREADS() const {
    return core->THREADS();
}

std::int32_t ENGINE::OBJECTS() const {
    return core->OBJECTS();
}

ENGINE_CORE::ENGINE_CORE(std::int32_t count) {
    // A constructor that throws never gets its destructor run, so STOP would not happen. This ends
    // and joins the threads already started, which hold raw pointers into the vector's objects.
    const auto undo = [this] {
        for (auto& thread : threads) {
            if (thread->handle == 0) continue;
            {
                std::lock_guard<std::mutex> lock(thread->mutex);
                thread->stop = true;
            }
            PLATFORM::WAKE_POLLER(thread->poller);
            PLATFORM::JOIN_THREAD(thread->handle);
        }
    };
    for (std::int32_t i = 0; i < count; ++i) {
        PLATFORM::POLLER* poller = PLATFORM::OPEN_POLLER();
        bool started = false;
        if (poller != nullptr) {
            try {
                threads.push_back(std::make_unique<ENGINE_THREAD>(poller));
            } catch (...) {
                PLATFORM::CLOSE_POLLER(poller);
                undo();
                throw;
            }
            ENGINE_THREAD& thread = *threads.back();
            started = PLATFORM::START_THREAD(thread.handle, &ENGINE_THREAD::RUN, &thread,
                                             ENGINE_STACK_BYTES);
            // Zero marks an entry without a running thread, which undo must not join.
            if (!started) thread.handle = 0;
        }
        if (!started) {
            undo();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    poller == nullptr ? "cannot make a readiness set"
                                                      : "cannot start an engine thread");
        }
    }
}

ENGINE_CORE::~ENGINE_CORE() {
    STOP();
}

std::int32_t ENGINE_CORE::OBJECTS() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::int32_t>(slots.size());
}

// Locks are taken in the order core, then thread, as in STOP; the reverse order elsewhere could
// deadlock.
ENGINE_SLOT* ENGINE_CORE::ATTACH(SOCKET* socket) {
    auto* slot = new ENGINE_SLOT;
    std::lock_guard<std::mutex> lock(mutex);
    try {
        slots.push_back(slot);
    } catch (...) {
        delete slot;
        throw;
    }
    slot->socket = socket;
    slot->place = slots.size() - 1;
    slot->key = ++keys;
    slot->thread = threads[next].get();
    try {
        std::lock_guard<std::mutex> thread_lock(slot->thread->mutex);
        slot->thread->joining.push_back(slot);
    } catch (...) {
        // The core's mutex is still held, so the new slot is still the last one and popping it
        // restores the list.
        slots.pop_back();
        delete slot;
        throw;
    }
    // Round robin: with 3 threads, next goes from 2 back to 0. It advances only after success, so
    // a failed attach uses up no turn.
    next = (next + 1) % threads.size();
    return slot;
}

void ENGINE_CORE::DETACH(ENGINE_SLOT* slot) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The last slot fills the gap, so removal takes constant time. With 4 slots and place 1,
        // the slot at 3 moves to 1 and records 1 as its place; removing the last slot just assigns
        // it to itself.
        slots[slot->place] = slots.back();
        slots[slot->place]->place = slot->place;
        slots.pop_back();
        // STOP sets this only after joining every thread, so none can still be using the slot and
        // there is nobody to wait for.
        if (stopped) {
            delete slot;
            return;
        }
    }
    ENGINE_THREAD& thread = *slot->thread;
    {
        std::lock_guard<std::mutex> lock(thread.mutex);
        slot->leaving = true;
        thread.leaving.push_back(slot);
    }
    PLATFORM::WAKE_POLLER(thread.poller);
    {
        std::unique_lock<std::mutex> lock(thread.mutex);
        // The slot may be freed only once its thread has let go of it. The exited test ends the
        // wait when STOP ends the thread between the two locked sections.
        thread.let_go.wait(lock, [&] { return slot->left || thread.exited; });
    }
    delete slot;
}

void ENGINE_CORE::NOTIFY(ENGINE_SLOT* slot) {
    ENGINE_THREAD& thread = *slot->thread;
    {
        std::lock_guard<std::mutex> lock(thread.mutex);
        // Queued already: the thread is woken and serves it once.
        if (slot->queued || slot->leaving || thread.stop) return;
        slot->queued = true;
        thread.inbox.push_back(slot);
    }
    // The wake follows the push, so the woken thread finds the slot in its inbox, and it comes
    // after the unlock, so that thread need not wait for this one.
    PLATFORM::WAKE_POLLER(thread.poller);
}

bool ENGINE_CORE::WATCH_OPENING(ENGINE_SLOT* slot, std::int32_t fd, std::uint32_t closes) {
    const bool added =
        PLATFORM::ANY_THREAD_STARTS_WATCHING() &&
        PLATFORM::START_WATCHING(slot->thread->poller, fd, slot->key, PLATFORM::READABLE) == 0;
    // Stored before the descriptor, because OPENING_NEEDS_NOTIFY loads them the other way round:
    // whoever sees the new descriptor also sees its closes value.
    slot->added_closes.store(closes);
    slot->added.store(added ? fd : -1);
    return added;
}

bool ENGINE_CORE::OPENING_NEEDS_NOTIFY(SOCKET& socket) {
    ENGINE_SLOT* slot = socket.engine_place.slot;
    const std::int32_t fd = socket.handle.load();
    // The test for -1 comes first because added is also -1 when nothing is watched, and the two
    // would match. Comparing closes as well means an equal descriptor number alone is not enough.
    return fd == -1 || slot->added.load() != fd || slot->added_closes.load() != CLOSES(socket) ||
           SEND_PENDING(socket);
}

// Only records the request; nothing is sent or closed here. Progress and time are sampled together
// as the starting point for judging later whether the draining advances.
void ENGINE_CORE::DRAIN_THEN_CLOSE(ENGINE_SLOT* slot, std::uint32_t closes_seen,
                                   SOCKET::ENDING ending) {
    slot->ending = true;
    slot->ending_seen = closes_seen;
    slot->ending_why = ending;
    slot->ending_goodbye = false;
    slot->ending_progress = SEND_PROGRESS(*slot->socket);
    slot->ending_since = PLATFORM::REAL_SECONDS();
}

// Objects are closed while the threads still run, so that every close finds
// its cycles ending as it expects. An object destroyed meanwhile waits in
// DETACH for the core's mutex, so each one closed here is alive.
void ENGINE_CORE::STOP() {
    // Held through the joins below, so an engine thread must never wait for this mutex, or STOP
    // would not return.
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    refusing.store(true);
    for (ENGINE_SLOT* slot : slots) {
        CLOSE_UNDRAINED(*slot->socket, nullptr, SOCKET::ENDING{SOCKET::END_CAUSE::CALL, 0});
    }
    // Every thread is told to stop before any is joined, so they wind down side by side instead of
    // one after another.
    for (auto& thread : threads) {
        {
            std::lock_guard<std::mutex> thread_lock(thread->mutex);
            thread->stop = true;
        }
        PLATFORM::WAKE_POLLER(thread->poller);
    }
    for (auto& thread : threads) PLATFORM::JOIN_THREAD(thread->handle);
    stopped = true;
}

}  // namespace TESK
