// Signals arriving during transfers. A handler installed without SA_RESTART
// makes every blocking call of every thread fail with EINTR when a signal
// lands in it; the library must retry those calls, losing no byte and never
// taking an interruption for a failed connection.
#ifdef _WIN32
#include <gtest/gtest.h>

namespace {

TEST(Signals, InterruptedCallsLoseNoByteAndCloseNothing) {
    GTEST_SKIP() << "POSIX only: signals without SA_RESTART; Windows has no signals that interrupt "
                    "socket calls";
}

}  // namespace
#else
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::PATTERN;

std::atomic<int> signals_handled{0};

void COUNT_SIGNAL(int) {
    signals_handled.fetch_add(1, std::memory_order_relaxed);
}

// Sends SIGUSR1 to every thread of the process, the library's workers
// included, over and over until stopped.
class SIGNAL_STORM {
  public:
    SIGNAL_STORM() {
        struct sigaction action {};
        action.sa_handler = COUNT_SIGNAL;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        ::sigaction(SIGUSR1, &action, nullptr);
        thread_ = std::thread([this] { RUN(); });
    }
    // The counting handler stays: a signal sent just before the stop may
    // still be pending on a thread the system has not run yet, and the
    // default action would end the process when it lands.
    ~SIGNAL_STORM() { STOP(); }
    void STOP() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int rounds() const { return rounds_.load(); }

  private:
    void RUN() {
        const pid_t process = ::getpid();
        while (!stop_.load()) {
            std::error_code ignored;
            for (const auto& task :
                 std::filesystem::directory_iterator("/proc/self/task", ignored)) {
                const auto thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
                ::syscall(SYS_tgkill, process, thread, SIGUSR1);  // a thread may be gone: fine
            }
            rounds_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

TEST(Signals, InterruptedCallsLoseNoByteAndCloseNothing) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    const std::string outgoing = PATTERN(size, 11);
    const std::string incoming = PATTERN(size, 12);
    TESK_TEST::CONNECTED_PAIR pair;
    SIGNAL_STORM storm;
    const int handled_before = signals_handled.load();

    // An unpaced object moves the bytes within a few rounds of the storm, so
    // the exchange repeats until the storm has had its rounds.
    for (int exchange = 0; exchange == 0 || (storm.rounds() <= 100 && exchange < 100); ++exchange) {
        bool peer_sent = false;
        std::string peer_got;
        std::thread peer_sender([&] { peer_sent = TESK_TEST::SEND_ALL(pair.peer, incoming); });
        std::thread peer_receiver(
            [&] { peer_got = TESK_TEST::RECEIVE_EXACTLY(pair.peer, size, 120.0); });
        const auto count = static_cast<std::int32_t>(size);
        ASSERT_EQ(pair.object.PUT_RAW(outgoing.data(), count), count);
        std::string got(size, '\0');
        std::int32_t elems = count;
        EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(got.data()), elems, 120000, 0),
                  count);
        peer_sender.join();
        peer_receiver.join();

        EXPECT_TRUE(peer_sent);
        ASSERT_TRUE(got == incoming) << "bytes lost or reordered on receive";
        ASSERT_TRUE(peer_got == outgoing) << "got " << peer_got.size() << " of " << size;
    }
    storm.STOP();
    EXPECT_EQ(pair.object.IS_CLOSED(), 0) << "an interruption was taken for a failure";
    EXPECT_GT(storm.rounds(), 100);
    EXPECT_GT(signals_handled.load() - handled_before, 100);
}

}  // namespace
#endif
