/*
 * Lets a test stop another thread at a chosen seam point, or run an action there on its own
 * thread. Both types install a static hook and share the atomics below, so only one object of
 * either type can be in use at a time.
 */
#include "support/seam-pause.h"

#include "support/wait.h"

namespace TESK_TEST {
namespace {

std::atomic<TESK::SEAM::POINT> chosen{};
std::atomic<std::thread::id> owner{};
std::atomic<int> arrivals{0};
std::atomic<int> to_skip{0};
std::atomic<bool> armed{false};
std::atomic<bool> paused{false};
std::atomic<bool> released{false};
std::atomic<void (*)()> chosen_action{nullptr};

}  // namespace

SEAM_PAUSE::SEAM_PAUSE(TESK::SEAM::POINT point, int skip) {
    chosen = point;
    owner = std::this_thread::get_id();
    arrivals = 0;
    to_skip = skip;
    paused = false;
    released = false;
    armed = true;
    TESK::SEAM::hook = &HOOK;
}

SEAM_PAUSE::~SEAM_PAUSE() {
    // Releasing comes first, so that a thread still held in HOOK can leave its loop.
    RELEASE();
    TESK::SEAM::hook = nullptr;
}

void SEAM_PAUSE::HOOK(TESK::SEAM::POINT point) {
    if (point != chosen.load()) return;
    arrivals.fetch_add(1);
    if (std::this_thread::get_id() == owner.load()) return;
    // With a skip of 2, the first two arrivals from other threads see 2 and 1 and pass; the third
    // sees 0 and goes on.
    if (to_skip.fetch_sub(1) > 0) return;
    bool expected = true;
    // The exchange lets just one thread pause; later arrivals run through.
    if (!armed.compare_exchange_strong(expected, false)) return;
    paused = true;
    while (!released.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

bool SEAM_PAUSE::WAIT_PAUSED() {
    return WAIT_UNTIL([] { return paused.load(); });
}

void SEAM_PAUSE::RELEASE() {
    released = true;
}

int SEAM_PAUSE::ARRIVALS() const {
    return arrivals.load();
}

SEAM_ACTION::SEAM_ACTION(TESK::SEAM::POINT point, void (*action)()) {
    chosen = point;
    owner = std::this_thread::get_id();
    chosen_action = action;
    TESK::SEAM::hook = &HOOK;
}

SEAM_ACTION::~SEAM_ACTION() {
    TESK::SEAM::hook = nullptr;
    chosen_action = nullptr;
}

void SEAM_ACTION::HOOK(TESK::SEAM::POINT point) {
    if (point != chosen.load() || std::this_thread::get_id() != owner.load()) return;
    if (auto* action = chosen_action.load()) action();
}

}  // namespace TESK_TEST
