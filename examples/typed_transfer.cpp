// Typed arrays and string arrays between two objects on loopback. Typed
// elements travel as they lie in memory (the byte order of the machine); a
// string array travels as a 32-bit little-endian length and the bytes of each
// string, so empty strings and binary bytes survive.
#include <tesknet/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>

int main() {
    TESK::SOCKET listener, sender, receiver;
    // Loopback only, on a port the system chooses; ADDRESS() tells which.
    listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, 1);
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());
    if (sender.OPEN_CLIENT("127.0.0.1", port) != TESK::ERROR_NONE ||
        !receiver.ACCEPT_FROM(listener, 5)) {
        return 1;
    }

    const std::int32_t readings[4] = {17, -3, 2026, 1 << 30};
    const std::int64_t stamps[2] = {1766448000000, -1};
    const std::string names[3] = {"alpha", "", std::string("bin\0ary", 7)};
    std::int32_t four = 4, two = 2, three = 3;
    // Puts queue at once and return true; the time-out matters only under a
    // send limit.
    sender.PUT(readings, four, 1000);
    sender.PUT(stamps, two, 1000);
    sender.PUT(names, three, 1000);

    // Each get waits up to 2000 ms for its elements.
    std::int32_t got_readings[4];
    std::int64_t got_stamps[2];
    std::string got_names[3];
    if (!receiver.GET(got_readings, four, 2000, 0) || !receiver.GET(got_stamps, two, 2000, 0) ||
        !receiver.GET(got_names, three, 2000, 0)) {
        std::printf("a get timed out\n");
        return 1;
    }
    std::printf("int32: %d %d %d %d\n", got_readings[0], got_readings[1], got_readings[2],
                got_readings[3]);
    std::printf("int64: %lld %lld\n", static_cast<long long>(got_stamps[0]),
                static_cast<long long>(got_stamps[1]));
    for (const std::string& name : got_names) std::printf("string of %zu bytes\n", name.size());
    const bool same = got_names[0] == names[0] && got_names[1] == names[1] &&
                      got_names[2] == names[2] && got_readings[3] == readings[3] &&
                      got_stamps[0] == stamps[0];
    std::printf("%s\n", same ? "everything arrived as sent" : "FAILED: something differs");
    return same ? 0 : 1;
}
