// A SOCKET whose construction fails leaves nothing behind: no worker running
// on the memory being given back, no buffer, no thread.
//
// The test replaces operator new for the whole binary; on the thread that
// armed it, the chosen allocation throws std::bad_alloc. The allocations a
// SOCKET's constructor makes are the ones of starting its workers, in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>
#include <system_error>

#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

// 0: no allocation fails; n: the n-th allocation from now on this thread.
thread_local int allocations_until_failure = 0;

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace {

int THREADS() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

struct START_FAILURE {
    int failing_allocation;
    const char* worker;  // named in the exception's text
};

TEST(WorkerStartFailure, ConstructorStopsWhatItStartedAndThrowsSystemError) {
    const START_FAILURE cases[] = {{1, "receive worker"}, {2, "send worker"}};
    // The thread sanitizer starts a thread of its own along with the first
    // thread the process starts; that one must be there before counting.
    { TESK::SOCKET first; }
    for (const START_FAILURE& failure : cases) {
        SCOPED_TRACE(failure.worker);
        const int threads_before = THREADS();
        // Storage of its own, so that a worker left running on it after the
        // constructor failed touches freed memory, which the sanitizers see.
        void* storage = ::operator new(sizeof(TESK::SOCKET));
        std::string thrown;
        allocations_until_failure = failure.failing_allocation;
        try {
            new (storage) TESK::SOCKET();
            allocations_until_failure = 0;
            static_cast<TESK::SOCKET*>(storage)->~SOCKET();
            thrown = "nothing";
        } catch (const std::system_error& error) {
            thrown = error.what();
        } catch (const std::bad_alloc&) {
            thrown = "std::bad_alloc";
        }
        allocations_until_failure = 0;
        ::operator delete(storage);
        EXPECT_NE(thrown.find(failure.worker), std::string::npos)
            << "a failed start of the " << failure.worker << " threw " << thrown;
        EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return THREADS() == threads_before; }, 2.0))
            << THREADS() - threads_before << " thread(s) left running";
    }
}

}  // namespace
