// Threads with a requested stack size.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESKNET_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The test is nested because a preprocessor
// without __has_feature could not parse the call even behind a defined() check on the same line.
#define TESKNET_SANITIZED_BUILD 1
#endif
#endif

// glibc carves its static thread-local storage out of the same allocation, so
// the stack needs room beyond what the thread procedure itself uses.
#ifdef TESKNET_SANITIZED_BUILD
constexpr std::size_t MINIMUM_STACK = 1024 * 1024;
#else
constexpr std::size_t MINIMUM_STACK = 64 * 1024;
#endif

struct START {
    void (*procedure)(void*);
    void* argument;
};

// Owns the START block from the moment pthread_create succeeds. It is copied and freed before the
// procedure runs, so it does not stay allocated for the thread's lifetime.
void* TRAMPOLINE(void* raw) {
    START start = *static_cast<START*>(raw);
    delete static_cast<START*>(raw);
    start.procedure(start.argument);
    return nullptr;
}

}  // namespace

std::size_t STACK_SIZE_FOR(std::size_t stack_bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size =
        std::max({stack_bytes, MINIMUM_STACK, static_cast<std::size_t>(PTHREAD_STACK_MIN)});
    // Rounds up to whole pages. With 4096-byte pages a request of 100000 becomes 104095 / 4096 =
    // 25 pages, or 102400 bytes.
    return (size + page - 1) / page * page;
}

bool START_THREAD(THREAD_HANDLE& thread, void (*procedure)(void*), void* argument,
                  std::size_t stack_bytes) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    bool started = false;
    if (::pthread_attr_setstacksize(&attributes, STACK_SIZE_FOR(stack_bytes)) == 0) {
        auto* start = new (std::nothrow) START{procedure, argument};
        pthread_t id;
        // The new thread may already be running before `thread` is assigned below, so the
        // procedure must not rely on the caller's handle being set. On failure no thread owns the
        // block, and the else branch frees it.
        if (start != nullptr && ::pthread_create(&id, &attributes, &TRAMPOLINE, start) == 0) {
            static_assert(sizeof(pthread_t) <= sizeof(THREAD_HANDLE));
            thread = static_cast<THREAD_HANDLE>(id);
            started = true;
        } else {
            delete start;
        }
    }
    ::pthread_attr_destroy(&attributes);
    return started;
}

// Threads are created joinable, so each successful START_THREAD needs exactly one join to release
// the thread's stack.
void JOIN_THREAD(THREAD_HANDLE thread) {
    ::pthread_join(static_cast<pthread_t>(thread), nullptr);
}

// Sets the calling thread's timer slack to 1 ns. Threads it starts afterwards inherit the value;
// those already running keep theirs.
void USE_PRECISE_SLEEPS() {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace TESK::PLATFORM
