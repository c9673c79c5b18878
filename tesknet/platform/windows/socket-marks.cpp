// The marks: a few sockets at a time (the ones being closed, the refused
// ones), so a mutex-guarded map costs nothing measurable beside the socket
// calls.
#include "tesknet/platform/windows/socket-marks.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace TESK::PLATFORM::WINDOWS {
namespace {

constexpr unsigned SHUT = 1;
constexpr unsigned REFUSED = 2;

std::mutex marks_mutex;
std::unordered_map<::SOCKET, unsigned> marks;
// How many sockets have marks: none, the common case, skips the lock.
std::atomic<std::size_t> marked{0};

void SET(::SOCKET socket, unsigned mark) {
    std::lock_guard<std::mutex> lock(marks_mutex);
    marks[socket] |= mark;
    marked.store(marks.size());
}

bool HAS(::SOCKET socket, unsigned mark, bool clear) {
    if (marked.load() == 0) return false;
    std::lock_guard<std::mutex> lock(marks_mutex);
    const auto found = marks.find(socket);
    if (found == marks.end() || (found->second & mark) == 0) return false;
    if (clear) {
        found->second &= ~mark;
        if (found->second == 0) marks.erase(found);
        marked.store(marks.size());
    }
    return true;
}

}  // namespace

void MARK_SHUT(::SOCKET socket) {
    SET(socket, SHUT);
}

bool IS_SHUT(::SOCKET socket) {
    return HAS(socket, SHUT, false);
}

void HOLD_REFUSAL(::SOCKET socket) {
    SET(socket, REFUSED);
}

bool TAKE_REFUSAL(::SOCKET socket) {
    return HAS(socket, REFUSED, true);
}

void FORGET_MARKS(::SOCKET socket) {
    std::lock_guard<std::mutex> lock(marks_mutex);
    marks.erase(socket);
    marked.store(marks.size());
}

}  // namespace TESK::PLATFORM::WINDOWS
