// Paced against unpaced objects, beside plain sockets, in one run: bulk
// receive, many small messages (object to object and object to a plain peer),
// 64-byte round trips, N pairs each moving 1 MiB at once, a reader that
// stalls, and what idle connected pairs cost. Each row shows the paced and the
// unpaced figure and the plain baseline; the ratios are against the baseline.
#include "bench/modes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/connections.h"
#include "bench/median.h"
#include "bench/sections.h"
#include "bench/start-gate.h"
#include "bench/usage.h"

namespace BENCH {
namespace {

constexpr std::int32_t PIECE = 64 * 1024;
constexpr std::int32_t MESSAGE = 64;
constexpr std::int64_t MESSAGES_COUNT = 200000;
constexpr double MEGA = 1e6;
constexpr std::int32_t PACED = -1;
constexpr std::int32_t UNPACED = 0;
// Rounds of each unpaced figure that has a target, each measuring the object
// and plain back to back. Bulk receive gets more: one measurement lasts about
// a tenth of a second, so a moment of the machine's other work sways a round.
constexpr int ROUNDS_EACH = 5;
constexpr int BULK_RECEIVE_ROUNDS = 9;

// What a measurement moves in each mode: the paced object is bounded near
// 8 MB/s, so it gets less to move.
std::int64_t BULK_BYTES(std::int32_t mode) {
    return mode == PACED ? 16 * MIB : 256 * MIB;
}

}  // namespace

double OBJECT_RECEIVE_RATE(std::int32_t mode, TESK::ENGINE* engine) {
    OBJECT_WITH_PEER pair(engine);
    if (!pair.connected()) return NAN;
    pair.object.SET_PACED(mode);
    const std::int64_t bytes = BULK_BYTES(mode);
    std::thread sender([&] { SEND_FILLER(pair.peer, bytes, PIECE); });
    std::vector<std::uint8_t> piece(PIECE);
    const double start = NOW();
    const std::int64_t got = GET_IN_PIECES(pair.object, bytes, piece, 0);
    const double seconds = NOW() - start;
    pair.STOP();
    sender.join();
    return got == bytes ? static_cast<double>(bytes) / seconds : NAN;
}

double PLAIN_RECEIVE_RATE() {
    PLAIN_PAIR pair;
    if (pair.b < 0) return NAN;
    const std::int64_t bytes = BULK_BYTES(UNPACED);
    std::thread sender([&] { SEND_FILLER(pair.a, bytes, PIECE); });
    const double start = NOW();
    const std::int64_t got = RECEIVE_COUNT(pair.b, bytes, PIECE);
    const double seconds = NOW() - start;
    SHUTDOWN_BOTH(pair.b);
    sender.join();
    return got == bytes ? static_cast<double>(bytes) / seconds : NAN;
}

namespace {

// Messages per second: MESSAGES_COUNT PUTs of 64 B on one object until the
// other object (to_object) or a plain peer has every byte.
double OBJECT_MESSAGES(std::int32_t mode, bool to_object) {
    const std::int64_t total = MESSAGES_COUNT * MESSAGE;
    std::unique_ptr<OBJECT_PAIR> objects;
    std::unique_ptr<OBJECT_WITH_PEER> with_peer;
    TESK::SOCKET* sender = nullptr;
    if (to_object) {
        objects = std::make_unique<OBJECT_PAIR>();
        if (!objects->connected) return NAN;
        objects->server.SET_PACED(mode);
        sender = &objects->client;
    } else {
        with_peer = std::make_unique<OBJECT_WITH_PEER>();
        if (!with_peer->connected()) return NAN;
        sender = &with_peer->object;
    }
    sender->SET_PACED(mode);
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        if (to_object) {
            std::vector<std::uint8_t> piece(PIECE);
            got = GET_IN_PIECES(objects->server, total, piece, 0);
        } else {
            got = RECEIVE_COUNT(with_peer->peer, total, PIECE);
        }
        finished = NOW();
    });
    const std::vector<std::uint8_t> message(MESSAGE, 'm');
    const double start = NOW();
    for (std::int64_t i = 0; i < MESSAGES_COUNT; ++i) sender->PUT(message.data(), MESSAGE, 0);
    reader.join();
    return got == total ? MESSAGES_COUNT / (finished - start) : NAN;
}

double PLAIN_MESSAGES() {
    PLAIN_PAIR pair;
    if (pair.b < 0) return NAN;
    const std::int64_t total = MESSAGES_COUNT * MESSAGE;
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        got = RECEIVE_COUNT(pair.b, total, PIECE);
        finished = NOW();
    });
    const std::vector<char> message(MESSAGE, 'm');
    const double start = NOW();
    for (std::int64_t i = 0; i < MESSAGES_COUNT; ++i) SEND_ALL(pair.a, message.data(), MESSAGE);
    reader.join();
    return got == total ? MESSAGES_COUNT / (finished - start) : NAN;
}

TRIPS PERCENTILES(std::vector<double> seconds) {
    if (seconds.empty()) return {};
    std::sort(seconds.begin(), seconds.end());
    const auto at = [&](double q) {
        return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))];
    };
    return {at(0.5), at(0.99)};
}

}  // namespace

TRIPS OBJECT_ROUND_TRIPS(std::int32_t mode, TESK::ENGINE* engine) {
    const int trips = mode == PACED ? 500 : 20000;
    constexpr int warm_up = 20;
    OBJECT_PAIR pair(engine);
    if (!pair.connected) return {};
    pair.server.SET_PACED(mode);
    pair.client.SET_PACED(mode);
    std::thread echo([&] {
        std::uint8_t message[MESSAGE];
        for (int i = 0; i < warm_up + trips; ++i) {
            std::int32_t elems = MESSAGE;
            if (pair.server.GET(message, elems, 0, 0) != MESSAGE) return;
            pair.server.PUT(message, elems, 0);
        }
    });
    std::uint8_t message[MESSAGE] = {};
    std::vector<double> seconds;
    for (int i = 0; i < warm_up + trips; ++i) {
        const double start = NOW();
        std::int32_t elems = MESSAGE;
        pair.client.PUT(message, elems, 0);
        if (pair.client.GET(message, elems, 0, 0) != MESSAGE) break;
        if (i >= warm_up) seconds.push_back(NOW() - start);
    }
    pair.client.CLOSE();
    echo.join();
    return PERCENTILES(seconds);
}

TRIPS PLAIN_ROUND_TRIPS() {
    constexpr int trips = 20000;
    PLAIN_PAIR pair;
    if (pair.b < 0) return {};
    std::thread echo([&] {
        char message[MESSAGE];
        for (int i = 0; i < trips; ++i) {
            if (!RECEIVE_EXACTLY(pair.b, message, MESSAGE) || !SEND_ALL(pair.b, message, MESSAGE)) {
                return;
            }
        }
    });
    char message[MESSAGE] = {};
    std::vector<double> seconds;
    for (int i = 0; i < trips; ++i) {
        const double start = NOW();
        if (!SEND_ALL(pair.a, message, MESSAGE) || !RECEIVE_EXACTLY(pair.a, message, MESSAGE)) {
            break;
        }
        seconds.push_back(NOW() - start);
    }
    SHUTDOWN_BOTH(pair.a);
    echo.join();
    return PERCENTILES(seconds);
}

namespace {

// 64-byte datagram requests answered by a plain echo on loopback, one at a
// time, the way a resolver asks a server: from an unpaced object connected to
// the echo (PUT_DATAGRAM, then a waiting GET_DATAGRAM), or from a plain
// connected datagram socket (send, then a blocking recv).
TRIPS DATAGRAM_TRIPS(bool plain) {
    constexpr int trips = 5000;
    constexpr int warm_up = 20;
    PLAIN_DATAGRAM_PAIR pair;
    if (pair.b < 0) return {};
    TESK::SOCKET object;
    if (!plain) {
        CLOSE_FD(pair.a);  // the object takes its port, to which the echo is connected
        object.SET_PACED(UNPACED);
        if (object.OPEN_DATAGRAM_PEER(LOOPBACK, pair.b_port, pair.a_port) != TESK::ERROR_NONE) {
            return {};
        }
    }
    std::thread echo([&] {
        char message[MESSAGE];
        for (int i = 0; i < warm_up + trips; ++i) {
            const std::int64_t n = RECEIVE_SOME(pair.b, message, MESSAGE);
            if (n <= 0 || !SEND_ALL(pair.b, message, static_cast<std::size_t>(n))) return;
        }
    });
    char message[MESSAGE] = {};
    std::string answer;
    std::vector<double> seconds;
    for (int i = 0; i < warm_up + trips; ++i) {
        const double start = NOW();
        bool answered = false;
        if (plain) {
            answered = SEND_ALL(pair.a, message, MESSAGE) &&
                       RECEIVE_SOME(pair.a, message, MESSAGE) == MESSAGE;
        } else {
            answered = object.PUT_DATAGRAM(message, MESSAGE) != 0 &&
                       object.GET_DATAGRAM(answer, nullptr, 5.0) != 0 && answer.size() == MESSAGE;
        }
        if (!answered) break;
        if (i >= warm_up) seconds.push_back(NOW() - start);
    }
    echo.join();
    if (seconds.size() != static_cast<std::size_t>(trips)) return {};
    return PERCENTILES(seconds);
}

// From a plain peer's send of 4 bytes until the object's waiting typed GET
// returns with them (mode PACED or UNPACED), or until a plain blocking recv
// does (plain). The sender waits 300 µs after the reader said it is about to
// wait, so that the reader is surely waiting.
TRIPS WAKE_UPS(std::int32_t mode, bool plain) {
    const int samples = !plain && mode == PACED ? 300 : 3000;
    PLAIN_PAIR plain_pair;
    OBJECT_WITH_PEER object_pair;
    if (plain ? plain_pair.b < 0 : !object_pair.connected()) return {};
    if (!plain) object_pair.object.SET_PACED(mode);
    const int sender_fd = plain ? plain_pair.a : object_pair.peer;
    std::atomic<int> ready{-1};
    std::atomic<double> sent_at{0.0};
    std::thread sender([&] {
        for (int i = 0; i < samples; ++i) {
            while (ready.load() != i) std::this_thread::yield();
            const double until = NOW() + 300e-6;
            while (NOW() < until) std::this_thread::yield();
            sent_at.store(NOW());
            if (!SEND_ALL(sender_fd, "wake", 4)) return;
        }
    });
    std::vector<double> seconds;
    for (int i = 0; i < samples; ++i) {
        ready.store(i);
        char bytes[4];
        bool got = false;
        if (plain) {
            got = RECEIVE_EXACTLY(plain_pair.b, bytes, 4);
        } else {
            std::int32_t elems = 4;
            got = object_pair.object.GET(reinterpret_cast<std::uint8_t*>(bytes), elems, 0, 0) == 4;
        }
        const double now = NOW();
        if (!got) break;
        seconds.push_back(now - sent_at.load());
    }
    sender.join();
    return PERCENTILES(seconds);
}

struct ROUNDS {
    double cold = NAN;  // the first MiB on fresh connections
    double warm = NAN;  // the second MiB on the same connections
};

// `n` connected pairs of objects in `mode`; empty when one did not connect.
std::vector<std::unique_ptr<OBJECT_PAIR>> PAIRS_IN_MODE(std::int32_t mode, int n) {
    std::vector<std::unique_ptr<OBJECT_PAIR>> pairs;
    for (int i = 0; i < n; ++i) {
        pairs.push_back(std::make_unique<OBJECT_PAIR>());
        if (!pairs.back()->connected) return {};
        pairs.back()->server.SET_PACED(mode);
        pairs.back()->client.SET_PACED(mode);
    }
    return pairs;
}

// Seconds until every one of `n` pairs has moved 1 MiB (one PUT on each
// client, typed GETs of 64 KiB pieces on each server, a thread each), from
// the moment all threads are released together; twice on the same pairs.
ROUNDS OBJECT_PAIRS_SECONDS(std::int32_t mode, int n) {
    const std::vector<std::unique_ptr<OBJECT_PAIR>> pairs = PAIRS_IN_MODE(mode, n);
    if (pairs.empty()) return {};
    const std::vector<std::uint8_t> data(MIB, 'd');
    const auto round = [&] {
        std::vector<std::uint8_t> ok(static_cast<std::size_t>(n), 0);
        std::vector<std::thread> readers;
        START_GATE gate(2 * n);
        for (int i = 0; i < n; ++i) {
            readers.emplace_back([&, i] {
                gate.ARRIVE_AND_WAIT();
                std::vector<std::uint8_t> piece(PIECE);
                const std::int64_t got =
                    GET_IN_PIECES(pairs[static_cast<std::size_t>(i)]->server, MIB, piece, 120000);
                ok[static_cast<std::size_t>(i)] = got == MIB ? 1 : 0;
            });
        }
        // A thread a side, as the plain pairs have.
        for (auto& pair : pairs) {
            readers.emplace_back([&] {
                gate.ARRIVE_AND_WAIT();
                pair->client.PUT(data.data(), static_cast<std::int32_t>(MIB), 0);
            });
        }
        const double start = gate.OPEN_WHEN_ALL_ARRIVED();
        for (auto& reader : readers) reader.join();
        const double seconds = NOW() - start;
        const bool all = std::all_of(ok.begin(), ok.end(), [](std::uint8_t v) { return v != 0; });
        return all ? seconds : NAN;
    };
    ROUNDS rounds;
    rounds.cold = round();
    rounds.warm = round();
    return rounds;
}

ROUNDS PLAIN_PAIRS_SECONDS(int n) {
    std::vector<std::unique_ptr<PLAIN_PAIR>> pairs;
    for (int i = 0; i < n; ++i) {
        pairs.push_back(std::make_unique<PLAIN_PAIR>());
        if (pairs.back()->b < 0) return {};
    }
    const auto round = [&] {
        std::vector<std::int64_t> got(static_cast<std::size_t>(n), 0);
        std::vector<std::thread> threads;
        START_GATE gate(2 * n);
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                gate.ARRIVE_AND_WAIT();
                got[static_cast<std::size_t>(i)] =
                    RECEIVE_COUNT(pairs[static_cast<std::size_t>(i)]->b, MIB, PIECE);
            });
            threads.emplace_back([&, i] {
                gate.ARRIVE_AND_WAIT();
                SEND_FILLER(pairs[static_cast<std::size_t>(i)]->a, MIB, PIECE);
            });
        }
        const double start = gate.OPEN_WHEN_ALL_ARRIVED();
        for (auto& thread : threads) thread.join();
        const double seconds = NOW() - start;
        const bool all =
            std::all_of(got.begin(), got.end(), [](std::int64_t v) { return v == MIB; });
        return all ? seconds : NAN;
    };
    ROUNDS rounds;
    rounds.cold = round();
    rounds.warm = round();
    return rounds;
}

// One figure of an unpaced object beside plain sockets over three rounds,
// each measuring the object and then plain back to back, so that both see
// the same moment of a shared machine: the medians of each and of the
// rounds' ratios (object over plain).
struct SIDE_BY_SIDE {
    double object = NAN;
    double plain = NAN;
    double ratio = NAN;
    double lowest = NAN;  // the rounds' ratios range from lowest to highest
    double highest = NAN;
    std::vector<double> ratios;  // each round's, in the order measured
};

SIDE_BY_SIDE FROM_ROUNDS(const std::vector<double>& object, const std::vector<double>& plain) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < object.size(); ++i) ratios.push_back(object[i] / plain[i]);
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    return {MEDIAN(object), MEDIAN(plain), MEDIAN(ratios), *lowest, *highest, ratios};
}

// The median ratio and the rounds' range, as "1.00× (0.93× to 1.04×, 5
// rounds)", with `each` every round's ratio too.
std::string RATIO_RANGE(const SIDE_BY_SIDE& figure, bool each = false) {
    std::string rounds = FORMAT(", %d rounds", static_cast<int>(figure.ratios.size()));
    if (each) {
        rounds += ":";
        for (const double ratio : figure.ratios) rounds += FORMAT(" %.2f", ratio);
    }
    return RATIO(figure.ratio) + " (" + RATIO(figure.lowest) + " to " + RATIO(figure.highest) +
           rounds + ")";
}

// `rounds` rounds of `object` and `plain` back to back, the one that goes
// first changing from round to round, so that neither side always meets what
// the other leaves behind (a warm cache, a core still busy with teardown).
// With `control`, each round runs `plain` a second time on its other side
// (object, plain, plain again; then plain again, plain, object), and
// `*control` gets the second runs against the first: two identical
// measurements, whose ratios show how far a round's ratio sways by itself.
SIDE_BY_SIDE INTERLEAVED(const std::function<double()>& object,
                         const std::function<double()>& plain, int rounds = ROUNDS_EACH,
                         SIDE_BY_SIDE* control = nullptr) {
    std::vector<double> a, b, again;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            a.push_back(object());
            b.push_back(plain());
            if (control != nullptr) again.push_back(plain());
        } else {
            if (control != nullptr) again.push_back(plain());
            b.push_back(plain());
            a.push_back(object());
        }
    }
    if (control != nullptr) *control = FROM_ROUNDS(again, b);
    return FROM_ROUNDS(a, b);
}

// The same for the pairs' two rounds: the first MiB, then the second.
std::pair<SIDE_BY_SIDE, SIDE_BY_SIDE> INTERLEAVED_ROUNDS(const std::function<ROUNDS()>& object,
                                                         const std::function<ROUNDS()>& plain) {
    std::vector<double> object_cold, object_warm, plain_cold, plain_warm;
    for (int round = 0; round < 3; ++round) {
        ROUNDS o, p;
        if (round % 2 == 0) {
            o = object();
            p = plain();
        } else {
            p = plain();
            o = object();
        }
        object_cold.push_back(o.cold);
        object_warm.push_back(o.warm);
        plain_cold.push_back(p.cold);
        plain_warm.push_back(p.warm);
    }
    return {FROM_ROUNDS(object_cold, plain_cold), FROM_ROUNDS(object_warm, plain_warm)};
}

struct STALL {
    double most_unread = NAN;  // bytes
    double capacity = NAN;     // bytes, the receive buffer's capacity field
    double resident_growth = NAN;
    double sent_while_stalled = NAN;  // bytes the peer got rid of meanwhile
};

// An unpaced reader that stops reading for 2 s while a plain peer sends as
// fast as it can.
STALL STALLED_READER() {
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return {};
    pair.object.SET_PACED(UNPACED);
    const std::int64_t before = RESIDENT_BYTES();
    std::atomic<bool> stop{false};
    std::int64_t sent = 0;
    std::thread sender([&] { sent = SEND_FILLER_UNTIL(pair.peer, stop, PIECE); });
    STALL stall;
    stall.most_unread = 0;
    const double until = NOW() + 2.0;
    while (NOW() < until) {
        stall.most_unread = std::max<double>(stall.most_unread, pair.object.AVAILABLE());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stall.capacity = pair.object.recv_capacity;
    stall.resident_growth = static_cast<double>(RESIDENT_BYTES() - before);
    stop.store(true);
    pair.STOP();
    sender.join();
    stall.sent_while_stalled = static_cast<double>(sent);
    return stall;
}

struct IDLE_COST {
    double cores = NAN;
    double switches_per_second = NAN;
};

// N connected pairs doing nothing for 2 s.
IDLE_COST IDLE_PAIRS(std::int32_t mode, int n) {
    const std::vector<std::unique_ptr<OBJECT_PAIR>> pairs = PAIRS_IN_MODE(mode, n);
    if (pairs.empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu = PROCESS_CPU_SECONDS();
    const std::int64_t switches = CONTEXT_SWITCHES();
    const double start = NOW();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double wall = NOW() - start;
    return {(PROCESS_CPU_SECONDS() - cpu) / wall,
            static_cast<double>(CONTEXT_SWITCHES() - switches) / wall};
}

std::string BOTH(const char* format, double paced, double unpaced) {
    return "paced " + FORMAT(format, paced) + " · unpaced " + FORMAT(format, unpaced);
}

std::string BOTH_RATIOS(double paced, double unpaced) {
    return "paced " + RATIO(paced) + " · unpaced " + RATIO(unpaced);
}

}  // namespace

void RUN_MODES(TABLE& table, const CONTEXT& context) {
    PROGRESS("paced against unpaced (about 40 s)");
    std::ofstream data;
    if (!context.modes_path.empty()) data.open(context.modes_path);
    // One line per figure: name, paced, unpaced, plain (for the picture).
    const auto record = [&](const char* name, double paced, double unpaced, double plain) {
        if (data)
            data << '"' << name << "\"\t" << paced << '\t' << unpaced << '\t' << plain << '\n';
    };

    const double receive_paced = OBJECT_RECEIVE_RATE(PACED, nullptr);
    SIDE_BY_SIDE receive_control;
    const SIDE_BY_SIDE receive =
        INTERLEAVED([] { return OBJECT_RECEIVE_RATE(UNPACED, nullptr); },
                    [] { return PLAIN_RECEIVE_RATE(); }, BULK_RECEIVE_ROUNDS, &receive_control);
    table.ADD({"9", "bulk receive, typed GET in 64 KiB pieces (paced 16 MiB, unpaced 256 MiB)",
               BOTH("%.1f MB/s", receive_paced / MEGA, receive.object / MEGA),
               FORMAT("blocking recv loop: %.0f MB/s", receive.plain / MEGA),
               "paced " + RATIO(receive_paced / receive.plain) + " · unpaced " +
                   RATIO_RANGE(receive, true)});
    table.ADD({"9",
               "control for the row above: plain against plain, a second blocking recv loop "
               "(256 MiB) in each of its rounds, against the first",
               FORMAT("second loop: %.0f MB/s", receive_control.object / MEGA),
               FORMAT("first loop: %.0f MB/s", receive_control.plain / MEGA),
               RATIO_RANGE(receive_control, true)});
    record("bulk receive", receive_paced / receive.plain, receive.ratio, 1.0);
    table.AT_LEAST("unpaced bulk receive, of the plain blocking loop (median of the rounds)",
                   receive.ratio, 1.0);
    table.AT_LEAST("unpaced bulk receive, of the plain blocking loop (lowest round)",
                   receive.lowest, 0.9);

    for (const bool to_object : {true, false}) {
        const double paced = OBJECT_MESSAGES(PACED, to_object);
        const SIDE_BY_SIDE unpaced = INTERLEAVED(
            [&] { return OBJECT_MESSAGES(UNPACED, to_object); }, [] { return PLAIN_MESSAGES(); });
        table.ADD({"9",
                   FORMAT("200,000 PUTs of 64 B, %s, until it has them all",
                          to_object ? "object to object (typed GET)" : "object to a plain peer"),
                   BOTH("%.2f million/s", paced / MEGA, unpaced.object / MEGA),
                   FORMAT("one blocking send per message: %.2f million/s", unpaced.plain / MEGA),
                   "paced " + RATIO(paced / unpaced.plain) + " · unpaced " + RATIO_RANGE(unpaced)});
        record(to_object ? "messages to object" : "messages to plain", paced / unpaced.plain,
               unpaced.ratio, 1.0);
        if (to_object) {
            table.AT_LEAST("unpaced 64 B messages object to object, of one blocking send each",
                           unpaced.ratio, 2.0);
        }
    }

    const TRIPS trips_paced = OBJECT_ROUND_TRIPS(PACED, nullptr);
    TRIPS trips_unpaced;
    TRIPS trips_plain;
    const SIDE_BY_SIDE trips = INTERLEAVED(
        [&] {
            trips_unpaced = OBJECT_ROUND_TRIPS(UNPACED, nullptr);
            return trips_unpaced.median;
        },
        [&] {
            trips_plain = PLAIN_ROUND_TRIPS();
            return trips_plain.median;
        });
    table.ADD(
        {"9", "round trip of 64 B between two objects, median (paced 500, unpaced 20,000)",
         BOTH("%.1f µs", trips_paced.median * 1e6, trips.object * 1e6),
         FORMAT("two plain sockets: %.1f µs", trips.plain * 1e6),
         "paced " + RATIO(trips_paced.median / trips.plain) + " · unpaced " + RATIO_RANGE(trips)});
    table.ADD(
        {"9", "round trip of 64 B between two objects, 99th percentile (the last round)",
         BOTH("%.1f µs", trips_paced.p99 * 1e6, trips_unpaced.p99 * 1e6),
         FORMAT("two plain sockets: %.1f µs", trips_plain.p99 * 1e6),
         BOTH_RATIOS(trips_paced.p99 / trips_plain.p99, trips_unpaced.p99 / trips_plain.p99)});
    // The picture shows speed, so a round trip is drawn as plain's time over
    // the object's.
    record("round trip (median)", trips.plain / trips_paced.median, 1.0 / trips.ratio, 1.0);
    table.BELOW("unpaced 64 B round trip median, against plain (median of the rounds)", trips.ratio,
                1.3, "×");

    const SIDE_BY_SIDE datagrams = INTERLEAVED([] { return DATAGRAM_TRIPS(false).median; },
                                               [] { return DATAGRAM_TRIPS(true).median; });
    SIDE_BY_SIDE datagram_rate = datagrams;
    datagram_rate.ratio = 1.0 / datagrams.ratio;
    datagram_rate.lowest = 1.0 / datagrams.highest;
    datagram_rate.highest = 1.0 / datagrams.lowest;
    table.ADD(
        {"9",
         "64 B datagram request and answer from a plain echo, one at a time, median of "
         "5,000 (unpaced object: PUT_DATAGRAM and a waiting GET_DATAGRAM)",
         FORMAT("unpaced %.1f µs, %.0f requests/s", datagrams.object * 1e6, 1.0 / datagrams.object),
         FORMAT("plain connected datagram socket: %.1f µs, %.0f requests/s", datagrams.plain * 1e6,
                1.0 / datagrams.plain),
         "requests/s: unpaced " + RATIO_RANGE(datagram_rate)});
    record("datagram request", NAN, datagram_rate.ratio, 1.0);
    table.AT_LEAST("unpaced 64 B datagram requests a second, of plain (median of the rounds)",
                   datagram_rate.ratio, 0.8);
    const TRIPS wake_paced = WAKE_UPS(PACED, false);
    const TRIPS wake_unpaced = WAKE_UPS(UNPACED, false);
    const TRIPS wake_plain = WAKE_UPS(UNPACED, true);
    for (const bool p99 : {false, true}) {
        const auto pick = [&](const TRIPS& t) { return p99 ? t.p99 : t.median; };
        table.ADD({"9",
                   FORMAT("wake-up: a plain peer's send of 4 B until a waiting typed GET has them, "
                          "%s (paced 300, unpaced 3,000)",
                          p99 ? "99th percentile" : "median"),
                   BOTH("%.1f µs", pick(wake_paced) * 1e6, pick(wake_unpaced) * 1e6),
                   FORMAT("a blocking recv: %.1f µs", pick(wake_plain) * 1e6),
                   BOTH_RATIOS(pick(wake_paced) / pick(wake_plain),
                               pick(wake_unpaced) / pick(wake_plain))});
    }

    for (const int n : {1, 16, 256}) {
        const ROUNDS paced = OBJECT_PAIRS_SECONDS(PACED, n);
        const auto [cold, warm_rounds] =
            INTERLEAVED_ROUNDS([&] { return OBJECT_PAIRS_SECONDS(UNPACED, n); },
                               [&] { return PLAIN_PAIRS_SECONDS(n); });
        for (const bool warm : {false, true}) {
            const SIDE_BY_SIDE& unpaced = warm ? warm_rounds : cold;
            const double p = warm ? paced.warm : paced.cold;
            const double u = unpaced.object;
            const double b = unpaced.plain;
            table.ADD(
                {"9",
                 FORMAT("%d pair%s, each moving 1 MiB at once, until all have it: %s", n,
                        n == 1 ? "" : "s",
                        warm ? "the second MiB on the same pairs" : "the first MiB on fresh pairs"),
                 BOTH("%.2f ms", p * 1e3, u * 1e3),
                 FORMAT("plain blocking pairs, a thread a side: %.2f ms", b * 1e3),
                 BOTH_RATIOS(p / b, unpaced.ratio)});
            const std::string name = FORMAT("%d × 1 MiB%s", n, warm ? " warm" : "");
            record(name.c_str(), b / p, 1.0 / unpaced.ratio, 1.0);
            if (n == 256) {
                table.BELOW(FORMAT("unpaced 256 pairs × 1 MiB (%s), time against plain",
                                   warm ? "second MiB" : "first MiB, fresh pairs"),
                            unpaced.ratio, 1.5, "×");
            }
        }
    }

    const STALL stall = STALLED_READER();
    table.ADD({"9", "unpaced reader stalled 2 s, plain peer sending: most unread, capacity, RSS",
               FORMAT("%.0f KiB unread, capacity %.0f KiB, RSS +%.1f MiB, peer got rid of %.1f MiB",
                      stall.most_unread / 1024, stall.capacity / 1024, stall.resident_growth / MIB,
                      stall.sent_while_stalled / MIB),
               FORMAT("bound: %.0f KiB", TESK::SOCKET::RECEIVE_BACKLOG_BYTES / 1024.0),
               RATIO(stall.most_unread / TESK::SOCKET::RECEIVE_BACKLOG_BYTES)});
    table.BELOW("unpaced stalled reader, most unread bytes (at most the bound)", stall.most_unread,
                TESK::SOCKET::RECEIVE_BACKLOG_BYTES + 1.0, "bytes");

    const IDLE_COST idle_paced = IDLE_PAIRS(PACED, 100);
    const IDLE_COST idle_unpaced = IDLE_PAIRS(UNPACED, 100);
    table.ADD(
        {"9", "100 connected pairs idle for 2 s: cores used, context switches a second",
         "paced " + FORMAT("%.4f cores, %.0f/s", idle_paced.cores, idle_paced.switches_per_second) +
             " · unpaced " +
             FORMAT("%.4f cores, %.0f/s", idle_unpaced.cores, idle_unpaced.switches_per_second),
         "see group 7 for plain sockets in epoll", ""});
}

}  // namespace BENCH
