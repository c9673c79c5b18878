// The set of shut sockets: a few at a time (the ones being closed), so a
// mutex-guarded set costs nothing measurable beside the socket calls.
#include "tesknet/platform/windows/shut-handles.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace TESK::PLATFORM::WINDOWS {
namespace {

std::mutex shut_mutex;
std::unordered_set<::SOCKET> shut;
// How many sockets are in `shut`: the common case, none, skips the lock.
std::atomic<std::size_t> shut_count{0};

}  // namespace

void MARK_SHUT(::SOCKET socket) {
    std::lock_guard<std::mutex> lock(shut_mutex);
    shut.insert(socket);
    shut_count.store(shut.size());
}

void FORGET_SHUT(::SOCKET socket) {
    std::lock_guard<std::mutex> lock(shut_mutex);
    shut.erase(socket);
    shut_count.store(shut.size());
}

bool IS_SHUT(::SOCKET socket) {
    if (shut_count.load() == 0) return false;
    std::lock_guard<std::mutex> lock(shut_mutex);
    return shut.count(socket) != 0;
}

}  // namespace TESK::PLATFORM::WINDOWS
