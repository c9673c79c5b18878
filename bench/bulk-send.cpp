// Bulk send: the caller PUTs in 64 KiB pieces and a plain peer reads as fast
// as it can; the time runs from the first PUT until the peer has every byte.
// The baseline is a plain blocking send loop in the same pieces.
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

}  // namespace

void RUN_BULK_SEND(TABLE& table, const CONTEXT& context) {
    PROGRESS("bulk send (about 2 s)");
    const double put = PUT_RATE();
    const double plain = PLAIN_SEND_RATE();
    const double slice_ceiling = TESK::SOCKET::SEND_SLICE_BYTES / (context.cycle_ms / 1000.0);
    table.ADD({"2", "bulk send, PUT in 64 KiB pieces, 128 MiB, until the peer has it",
               FORMAT("%.0f MB/s (%s of one %d KiB send per measured cycle)", put / MEGA,
                      PERCENT(put / slice_ceiling).c_str(),
                      TESK::SOCKET::SEND_SLICE_BYTES / 1024),
               FORMAT("blocking send loop: %.0f MB/s", plain / MEGA), RATIO(put / plain)});
}

}  // namespace BENCH
