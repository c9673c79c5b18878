// Bulk send: the caller PUTs in 64 KiB pieces and a plain peer reads as fast
// as it can; the time runs from the first PUT until the peer has every byte.
// The baseline is a plain blocking send loop in the same pieces. Then the
// same with many 64-byte messages, one PUT (or one send) each: the caller's
// time per call, and messages per second until the peer has them all.
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

constexpr std::int64_t OBJECT_BYTES = 128 * MIB;
constexpr std::int64_t PLAIN_BYTES = 1024 * MIB;
constexpr std::int32_t PIECE = 64 * 1024;
constexpr double MEGA = 1e6;
constexpr std::int32_t MESSAGE = 64;
constexpr std::int64_t MESSAGES_COUNT = 200000;

double PUT_RATE() {
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return NAN;
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        got = RECEIVE_COUNT(pair.peer, OBJECT_BYTES, PIECE);
        finished = NOW();
    });
    const std::vector<std::uint8_t> piece(PIECE, 'p');
    const double start = NOW();
    for (std::int64_t queued = 0; queued < OBJECT_BYTES; queued += PIECE) {
        pair.object.PUT(piece.data(), PIECE, 0);
    }
    reader.join();
    return got == OBJECT_BYTES ? OBJECT_BYTES / (finished - start) : NAN;
}

double PLAIN_SEND_RATE() {
    PLAIN_PAIR pair;
    if (pair.b < 0) return NAN;
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        got = RECEIVE_COUNT(pair.b, PLAIN_BYTES, PIECE);
        finished = NOW();
    });
    const double start = NOW();
    SEND_FILLER(pair.a, PLAIN_BYTES, PIECE);
    reader.join();
    return got == PLAIN_BYTES ? PLAIN_BYTES / (finished - start) : NAN;
}

struct MESSAGES {
    double per_second = NAN;  // until the peer has them all
    double call_ns = NAN;     // the caller's time per call
};

MESSAGES PUT_MESSAGES() {
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return {};
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        got = RECEIVE_COUNT(pair.peer, MESSAGES_COUNT * MESSAGE, PIECE);
        finished = NOW();
    });
    const std::vector<std::uint8_t> message(MESSAGE, 'm');
    const double start = NOW();
    for (std::int64_t i = 0; i < MESSAGES_COUNT; ++i) pair.object.PUT(message.data(), MESSAGE, 0);
    const double queued = NOW();
    reader.join();
    if (got != MESSAGES_COUNT * MESSAGE) return {};
    return {MESSAGES_COUNT / (finished - start), (queued - start) * 1e9 / MESSAGES_COUNT};
}

MESSAGES SEND_MESSAGES() {
    PLAIN_PAIR pair;
    if (pair.b < 0) return {};
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        got = RECEIVE_COUNT(pair.b, MESSAGES_COUNT * MESSAGE, PIECE);
        finished = NOW();
    });
    const std::vector<char> message(MESSAGE, 'm');
    const double start = NOW();
    for (std::int64_t i = 0; i < MESSAGES_COUNT; ++i) SEND_ALL(pair.a, message.data(), MESSAGE);
    const double sent = NOW();
    reader.join();
    if (got != MESSAGES_COUNT * MESSAGE) return {};
    return {MESSAGES_COUNT / (finished - start), (sent - start) * 1e9 / MESSAGES_COUNT};
}

}  // namespace

void RUN_BULK_SEND(TABLE& table, const CONTEXT& context) {
    PROGRESS("bulk send and small messages (about 3 s)");
    const double put = PUT_RATE();
    const double plain = PLAIN_SEND_RATE();
    const double slice_ceiling = TESK::SOCKET::SEND_SLICE_BYTES / (context.cycle_ms / 1000.0);
    table.ADD({"2", "bulk send, PUT in 64 KiB pieces, 128 MiB, until the peer has it",
               FORMAT("%.0f MB/s (%s of one %d KiB send per measured cycle)", put / MEGA,
                      PERCENT(put / slice_ceiling).c_str(), TESK::SOCKET::SEND_SLICE_BYTES / 1024),
               FORMAT("blocking send loop: %.0f MB/s", plain / MEGA), RATIO(put / plain)});

    const MESSAGES puts = PUT_MESSAGES();
    const MESSAGES sends = SEND_MESSAGES();
    table.ADD({"2",
               FORMAT("many small messages: %lld PUTs of 64 B, until the peer has them all",
                      static_cast<long long>(MESSAGES_COUNT)),
               FORMAT("%.2f million/s", puts.per_second / MEGA),
               FORMAT("one blocking send per message: %.2f million/s", sends.per_second / MEGA),
               RATIO(puts.per_second / sends.per_second)});
    table.ADD({"2", "the caller's time per 64 B PUT (it never waits for the network)",
               FORMAT("%.0f ns", puts.call_ns),
               FORMAT("one blocking send of 64 B: %.0f ns", sends.call_ns),
               RATIO(puts.call_ns / sends.call_ns)});
}

}  // namespace BENCH
