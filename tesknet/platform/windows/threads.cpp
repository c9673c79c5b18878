// Threads with a requested stack size, on the C runtime's _beginthreadex.
#include <process.h>
#include <windows.h>

#include <algorithm>
#include <new>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

// Windows reserves stacks in steps of the allocation granularity (64 KiB);
// asking for less gets that much anyway.
constexpr std::size_t MINIMUM_STACK = 64 * 1024;

struct START {
    void (*procedure)(void*);
    void* argument;
};

unsigned __stdcall TRAMPOLINE(void* raw) {
    START start = *static_cast<START*>(raw);
    delete static_cast<START*>(raw);
    start.procedure(start.argument);
    return 0;
}

std::size_t GRANULARITY() {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

}  // namespace

std::size_t STACK_SIZE_FOR(std::size_t stack_bytes) {
    static const std::size_t granularity = GRANULARITY();
    const std::size_t size = std::max(stack_bytes, MINIMUM_STACK);
    return (size + granularity - 1) / granularity * granularity;
}

bool START_THREAD(THREAD_HANDLE& thread, void (*procedure)(void*), void* argument,
                  std::size_t stack_bytes) {
    auto* start = new (std::nothrow) START{procedure, argument};
    if (start == nullptr) return false;
    // The size is the stack's reservation, not its first commit: a thread
    // takes memory only for the pages it touches.
    const std::uintptr_t handle =
        ::_beginthreadex(nullptr, static_cast<unsigned>(STACK_SIZE_FOR(stack_bytes)), &TRAMPOLINE,
                         start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        delete start;
        return false;
    }
    static_assert(sizeof(HANDLE) <= sizeof(THREAD_HANDLE));
    thread = static_cast<THREAD_HANDLE>(handle);
    return true;
}

void JOIN_THREAD(THREAD_HANDLE thread) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(thread));
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

void USE_PRECISE_SLEEPS() {
    // The precision of sleeps comes from the clock's timers (clock.cpp); a
    // thread has no slack setting of its own to change.
}

}  // namespace TESK::PLATFORM
