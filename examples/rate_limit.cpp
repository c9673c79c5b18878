// A sender held to 64 KiB/s on loopback. It offers far more than the limit
// for three seconds; the receiver measures what arrives after the first
// second (the limiter lets one second's worth through at once at the start).
#include <tesknet/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

int main() {
    TESK::SOCKET listener, sender, receiver;
    // Loopback only, on a port the system chooses; ADDRESS() tells which.
    listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, 1);
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());
    if (sender.OPEN_CLIENT("127.0.0.1", port) != TESK::ERROR_NONE ||
        !receiver.ACCEPT_FROM(listener, 5)) {
        return 1;
    }
    sender.SET_SEND_LIMIT(64);  // kilobytes (1024 bytes) per second

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<char> block(16384, 'x'), sink(1 << 20);
    std::int64_t after_first_second = 0;
    while (clock::now() - start < std::chrono::seconds(3)) {
        sender.PUT_RAW(block.data(),
                       static_cast<std::int32_t>(block.size()));  // clipped to the limit
        const std::int32_t waiting = std::min<std::int32_t>(receiver.AVAILABLE(), sink.size());
        const std::int32_t got = receiver.GET_RAW(sink.data(), waiting, 0);
        if (clock::now() - start >= std::chrono::seconds(1)) after_first_second += got;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::printf("send limit: %.1f KiB/s\n", sender.SEND_LIMIT());
    std::printf("measured at the receiver from 1 s to 3 s: %.1f KiB/s\n",
                after_first_second / 2.0 / 1024);
    std::printf("SEND_RATE, the sender's last full second: %.1f KiB/s\n",
                sender.SEND_RATE() / 1024.0);
    return 0;
}
