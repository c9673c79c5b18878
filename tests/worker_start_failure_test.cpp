// A SOCKET whose construction fails leaves nothing behind: no worker running
// on the memory being given back, no buffer, no thread.
//
// The test replaces operator new for the whole binary; on the thread that
// armed it, the chosen allocation throws std::bad_alloc. It fails each of the
// allocations a SOCKET's constructor makes in turn (its members' and those of
// starting its workers) and checks every failure path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>
#include <system_error>

#include "support/pace.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

// 0: no allocation fails; n: the n-th allocation from now on this thread.
thread_local int allocations_until_failure = 0;
// Allocations made on this thread, counted while `counting` is set.
thread_local bool counting = false;
thread_local int allocations_counted = 0;

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting) ++allocations_counted;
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

TEST(WorkerStartFailure, AFailedConstructionLeavesNothingRunningOnAnyPath) {
    TESK_TEST_OWN_WORKERS_ONLY("it starts none that could fail");
    // The thread sanitizer starts a thread of its own along with the first
    // thread the process starts; that one must be there before counting.
    { TESK::SOCKET first; }
    counting = true;
    { TESK::SOCKET counted; }
    counting = false;
    const int allocations = allocations_counted;
    ASSERT_GE(allocations, 2);  // at least the two worker starts
    std::string every_text;
    for (int failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE(failing);
        const int threads_before = THREADS();
        // Storage of its own, so that a worker left running on it after the
        // constructor failed touches freed memory, which the sanitizers see.
        void* storage = ::operator new(sizeof(TESK::SOCKET));
        std::string thrown;
        const auto start = std::chrono::steady_clock::now();
        allocations_until_failure = failing;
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
        EXPECT_NE(thrown, "nothing");
        // A worker already started is woken to stop, not left to notice.
        EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), 5.0);
        every_text += thrown + "\n";
        EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return THREADS() == threads_before; }, 2.0))
            << THREADS() - threads_before << " thread(s) left running";
    }
    // A worker that cannot start is reported as such, whichever it is.
    EXPECT_NE(every_text.find("receive worker"), std::string::npos) << every_text;
    EXPECT_NE(every_text.find("send worker"), std::string::npos) << every_text;
}

}  // namespace
