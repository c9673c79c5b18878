// Group E, objects on an engine, each beside plain sockets, asio and libuv
// from the same run, in interleaved rounds (median and range):
//   - 10,000 idle connected pairs: made or not, cores while idle, threads,
//     memory a pair. Each library holds its pairs in two processes of its
//     own, children of the bench: a server side and a client side (20,000
//     descriptors do not fit one process under a hard limit of 20,000, and
//     memory is only comparable between processes that hold nothing else);
//   - churn: connect, 64 bytes, close, one after another;
//   - 1,024 pairs each moving 1 MiB both ways at once: time and peak memory,
//     each library in a child of its own;
//   - bulk receive and the 64-byte round trip on an engine object beside an
//     object with workers of its own (group 9's measurements), and bulk
//     receive over TLS the same way (bench/tls.cpp).
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child-process.h"
#include "bench/contenders.h"
#include "bench/modes.h"
#include "bench/rounds.h"
#include "bench/sections.h"
#include "bench/usage.h"

namespace BENCH {
namespace {

// The same program plays two parts here. As the bench, RUN_ENGINE fills the table section by
// section, and the idle and busy sections start children whose arguments come back in through
// RUN_CHILD. As a child, it does one library's work and answers in single lines of text, a tag and
// then numbers, which FIELDS takes apart in the parent. The wording of those lines and the order
// in which they are written and read form a protocol, so a change to IDLE_CHILD or BUSY_CHILD
// needs the same change in HOLD_IDLE or RUN_BUSY.
constexpr int ROUNDS = 3;
// One bulk receive lasts a fraction of a second, so a moment of the
// machine's other work sways a round: it takes more rounds.
constexpr int BULK_ROUNDS = 7;
constexpr int IDLE_PAIRS = 10000;
constexpr double IDLE_SECONDS = 2.0;
constexpr int CHURN_COUNT = 10000;
constexpr int BUSY_PAIRS = 1024;
// Both values reach SET_PACED unchanged on the engine side. The libraries without pacing take no
// such argument.
constexpr std::int32_t PACED = -1;
constexpr std::int32_t UNPACED = 0;
// Decimal megabytes: the MB and MB/s figures divide by this, while the memory of an idle pair is
// given in KiB of 1,024 bytes.
constexpr double MEGA = 1e6;

// "10,000".
std::string COUNT(int n) {
    // The remainder is padded to three digits, so 10,000 gives "10" and "000", and 1,024 gives
    // "1,024". One comma is enough for values below a million, which the counts used here are.
    return n >= 1000 ? FORMAT("%d,%03d", n / 1000, n % 1000) : FORMAT("%d", n);
}

// ---- in a child -----------------------------------------------------------

// idle LIBRARY server|clients PAIRS [PORT]: makes its side, says "made N
// LIMIT", and after "go" from the parent "idle CORES THREADS RESIDENT"
// (resident bytes gained since the start) over IDLE_SECONDS; then waits for
// the end of its input.
int IDLE_CHILD(const std::string& library, bool server, int pairs, std::uint16_t port) {
    // The limit has to be raised before the first socket is made, since each connection held takes
    // a descriptor. The value goes back to the parent, which prints it beside the results.
    const std::int64_t limit = RAISE_OPEN_FILE_LIMIT();
    // Taken before the library makes its first object, so that its loop, its threads and its
    // buffers all count towards the growth, while what the bare process holds does not.
    const std::int64_t resident_before = RESIDENT_BYTES();
    // A server side calls this as soon as it has its port and before it accepts. The parent starts
    // the clients only after reading this line, so reporting the port after the accepts would
    // leave both sides waiting for each other.
    const LISTENING listening = [](std::uint16_t bound) {
        TELL_PARENT("port " + std::to_string(bound));
    };
    // Stays 0 for a library name that matches none of the branches, and the parent then reports no
    // pairs made.
    int made = 0;
    if (library == "engine") {
        made = server ? ENGINE_IDLE_SERVER(PACED, pairs, listening)
                      : ENGINE_IDLE_CLIENTS(PACED, pairs, port);
    } else if (library == "plain") {
        made = server ? PLAIN_IDLE_SERVER(pairs, listening) : PLAIN_IDLE_CLIENTS(pairs, port);
    } else if (library == "asio") {
        made = server ? ASIO_IDLE_SERVER(pairs, listening) : ASIO_IDLE_CLIENTS(pairs, port);
    } else if (library == "libuv") {
        made = server ? LIBUV_IDLE_SERVER(pairs, listening) : LIBUV_IDLE_CLIENTS(pairs, port);
    }
    TELL_PARENT(FORMAT("made %d %lld", made, static_cast<long long>(limit)));
    // The measurement may start only when the parent knows that both sides are finished
    // connecting. Any other answer means the run is off, and the child leaves at once without
    // closing what it holds.
    if (PARENT_LINE() != "go") std::_Exit(1);
    // Gives the work left over from connecting a moment to die down, so that it is not counted as
    // idle cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu = PROCESS_CPU_SECONDS();
    const double start = NOW();
    std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
    // CPU time of the whole process over the wall time that really passed, not over the nominal
    // IDLE_SECONDS: 0.01 s of CPU in 2.0 s is 0.005 cores. Sleeping too long therefore does not
    // distort the figure.
    const double cores = (PROCESS_CPU_SECONDS() - cpu) / (NOW() - start);
    TELL_PARENT(FORMAT("idle %.6f %d %lld", cores, THREAD_COUNT(),
                       static_cast<long long>(RESIDENT_BYTES() - resident_before)));
    // Keeps the connections open until the parent is done. A side that left right after its report
    // could close them under the other side while that one is still measuring.
    PARENT_LINE();
    // What it holds is left to the system: closing 10,000 connections one
    // by one is no part of the measurement.
    std::_Exit(0);
}

// busy LIBRARY PAIRS: says "busy SECONDS PEAK" (the most resident bytes
// gained over the start).
int BUSY_CHILD(const std::string& library, int pairs) {
    // On the engine side both ends of each pair live in this one process, so 1,024 pairs already
    // need 2,048 descriptors and the listener's.
    RAISE_OPEN_FILE_LIMIT();
    const std::int64_t resident_before = RESIDENT_BYTES();
    // An unknown library or a run that did not finish leaves this NAN. It is printed as "nan",
    // which std::stod in RUN_BUSY reads back as NAN, so a failure travels through the same line as
    // a result.
    double seconds = NAN;
    if (library == "engine") seconds = ENGINE_BUSY_SECONDS(PACED, pairs);
    if (library == "engine-unpaced") seconds = ENGINE_BUSY_SECONDS(UNPACED, pairs);
    if (library == "plain-blocking") seconds = PLAIN_BLOCKING_BUSY_SECONDS(pairs);
    if (library == "plain-epoll") seconds = PLAIN_EPOLL_BUSY_SECONDS(pairs);
    if (library == "asio") seconds = ASIO_BUSY_SECONDS(pairs);
    // A peak belongs to the whole process and would carry over from one workload to the next,
    // which is why a child runs a single workload and then exits.
    TELL_PARENT(FORMAT("busy %.6f %lld", seconds,
                       static_cast<long long>(PEAK_RESIDENT_BYTES() - resident_before)));
    std::_Exit(0);
}

// ---- in the bench ---------------------------------------------------------

// The words of a child's line after its first, which must be `tag`; empty
// when it is not.
std::vector<std::string> FIELDS(const std::string& line, const std::string& tag) {
    // With the tag "made", the line "made 10000 20000" gives {"10000", "20000"}. An empty line has
    // no first word, so it fails the comparison and gives an empty result, as a wrong tag does.
    // Callers check the number of fields before they convert them.
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first != tag) return {};
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

// The defaults describe a run that failed: HOLD_IDLE returns early with whatever it has filled in
// by then, and NAN or -1 marks the rest as not measured.
struct IDLE {
    int made = 0;
    double cores = NAN;  // both sides
    int server_threads = -1;
    int client_threads = -1;
    double bytes_per_pair = NAN;  // both sides' resident growth over the pairs made
    std::int64_t limit = -1;      // the lower of the sides' descriptor limits
};

// Runs one library through one round. The steps depend on each other: the server's port is needed
// to start the clients, both "made" lines must be in before "go" is sent, and only then does
// either side measure.
IDLE HOLD_IDLE(const std::string& library) {
    IDLE idle;
    CHILD server({"idle", library, "server", std::to_string(IDLE_PAIRS)});
    const std::vector<std::string> port = FIELDS(server.READ_LINE(), "port");
    // Port 0 is how a server side says that it could not listen, so there is nothing for clients
    // to connect to.
    if (port.empty() || port[0] == "0") return idle;
    CHILD clients({"idle", library, "clients", std::to_string(IDLE_PAIRS), port[0]});
    // Each child is read through its own CHILD object, so it does not matter which finishes first.
    // A server whose clients fall short ends its accepting by a timeout and still reports what it
    // has.
    const std::vector<std::string> client_made = FIELDS(clients.READ_LINE(), "made");
    const std::vector<std::string> server_made = FIELDS(server.READ_LINE(), "made");
    if (client_made.size() < 2 || server_made.size() < 2) return idle;
    // A pair counts only if both ends exist: 10,000 on one side and 9,990 on the other make 9,990.
    idle.made = std::min(std::stoi(client_made[0]), std::stoi(server_made[0]));
    idle.limit = std::min(std::stoll(client_made[1]), std::stoll(server_made[1]));
    // Both sides are released before either result is read, so their idle periods overlap. Reading
    // the server's answer in between would have the clients begin only after the server had
    // finished.
    server.WRITE_LINE("go");
    clients.WRITE_LINE("go");
    const std::vector<std::string> s = FIELDS(server.READ_LINE(), "idle");
    const std::vector<std::string> c = FIELDS(clients.READ_LINE(), "idle");
    // Without a pair there is no memory per pair to compute, and this check also keeps the
    // division below from having a zero divisor.
    if (s.size() < 3 || c.size() < 3 || idle.made == 0) return idle;
    idle.cores = std::stod(s[0]) + std::stod(c[0]);
    idle.server_threads = std::stoi(s[1]);
    idle.client_threads = std::stoi(c[1]);
    // If each side grew by 20,480,000 bytes for 10,000 pairs, this gives 4,096 bytes, which
    // IDLE_TEXT shows as 4.00 KiB.
    idle.bytes_per_pair = (std::stod(s[2]) + std::stod(c[2])) / idle.made;
    return idle;
}

struct BUSY {
    double seconds = NAN;
    double peak_bytes = NAN;
};

// Starts a new child for each call, so one round's memory does not weigh on the next. A missing or
// short answer gives a BUSY with both figures NAN.
BUSY RUN_BUSY(const std::string& library) {
    CHILD child({"busy", library, std::to_string(BUSY_PAIRS)});
    const std::vector<std::string> fields = FIELDS(child.READ_LINE(), "busy");
    if (fields.size() < 2) return {};
    return {std::stod(fields[0]), std::stod(fields[1])};
}

// One contender's figures over the rounds.
struct IDLE_ROUNDS {
    // Each round adds one entry to both, even when it failed and the entry is NAN, so the same
    // index means the same round for each contender that is built.
    std::vector<double> cores, bytes_per_pair;
    // Thread counts and the descriptor limit are shown from the last round only, without a median
    // or range.
    IDLE last;
    // Starts at the full number so that std::min can lower it. A single failed round, with 0 made,
    // brings it to 0 however well the others went.
    int fewest_made = IDLE_PAIRS;
};

std::string IDLE_TEXT(const IDLE_ROUNDS& rounds) {
    return COUNT(rounds.fewest_made) + " made, " + WITH_RANGE("%.4f", SPREAD_OF(rounds.cores)) +
           " cores, " +
           FORMAT("%d + %d threads, ", rounds.last.server_threads, rounds.last.client_threads) +
           WITH_RANGE("%.2f", SPREAD_OF(rounds.bytes_per_pair), 1.0 / 1024) + " KiB a pair";
}

// Measures all rounds first and writes the table afterwards, as each row sets the engine's figures
// beside those of one other library. Every contender's server and clients are children, so the
// bench process itself holds none of the pairs.
void RUN_IDLE_ROWS(TABLE& table) {
    struct CONTENDER {
        const char* library;
        const char* name;
        bool built;
        IDLE_ROUNDS rounds;
    };
    // The positions matter: the engine must stay first and asio third, since the code after the
    // rounds picks them by the indexes 0 and 2.
    std::vector<CONTENDER> contenders = {
        {"engine", "engine objects, paced (the default)", true, {}},
        {"libuv", "libuv, one loop thread a side", LIBUV_BUILT, {}},
        {"asio", "asio, one io_context and its thread a side", ASIO_BUILT, {}},
        {"plain", "plain sockets in one epoll, one thread a side", true, {}},
    };
    for (int round = 0; round < ROUNDS; ++round) {
        // The index passed in names the contender, whatever its turn in the round, so results land
        // in the right place.
        EACH_IN_TURN(round, static_cast<int>(contenders.size()), [&](int i) {
            CONTENDER& contender = contenders[static_cast<std::size_t>(i)];
            if (!contender.built) return;
            const IDLE idle = HOLD_IDLE(contender.library);
            contender.rounds.cores.push_back(idle.cores);
            contender.rounds.bytes_per_pair.push_back(idle.bytes_per_pair);
            contender.rounds.fewest_made = std::min(contender.rounds.fewest_made, idle.made);
            contender.rounds.last = idle;
        });
    }
    // Taken from the engine's last round and used in the text for all libraries. It is -1 if that
    // round ended before both sides had reported.
    const std::int64_t limit = contenders[0].rounds.last.limit;
    // Both ends in one process would need 20,000 descriptors, and 16 more are allowed for the
    // rest. A limit of 20,000 is below 20,016, so the remark about too few is added; an unknown
    // limit of -1 adds nothing.
    const std::string split = FORMAT(
        "; every library's server side and client side in processes of their own (open "
        "descriptors: at most %lld a process%s), RSS growth of both over the pairs made (the "
        "kernel's socket memory is not in it), threads of each with its main thread",
        static_cast<long long>(limit),
        limit >= 0 && limit < 2 * IDLE_PAIRS + 16 ? ", too few for both sides in one" : "");
    const CONTENDER& engine = contenders[0];
    const CONTENDER& asio = contenders[2];
    // Starts at 1 because the engine is the left side of each row. The long explanation in `split`
    // goes into the first of these rows only.
    for (std::size_t b = 1; b < contenders.size(); ++b) {
        const CONTENDER& baseline = contenders[b];
        table.ADD({"E",
                   COUNT(IDLE_PAIRS) + " idle connected pairs, " + engine.name +
                       FORMAT(": made, cores over %.0f s, threads (server + client), memory a "
                              "pair",
                              IDLE_SECONDS) +
                       (b == 1 ? split : ""),
                   IDLE_TEXT(engine.rounds),
                   std::string(baseline.name) +
                       (baseline.built ? ": " + IDLE_TEXT(baseline.rounds) : ": not built"),
                   baseline.built
                       ? "memory " + RATIO_WITH_RANGE(RATIO_SPREAD(engine.rounds.bytes_per_pair,
                                                                   baseline.rounds.bytes_per_pair))
                       : "n/a"});
    }
    const std::string pairs = COUNT(IDLE_PAIRS) + " idle pairs on engine objects";
    // Uses the worst round, so one pair missing in one round is enough to miss the target: 9,999
    // of 10,000 gives 0.9999.
    table.AT_LEAST(pairs + ": made", static_cast<double>(engine.rounds.fewest_made) / IDLE_PAIRS,
                   1.0);
    // The limit of 0.01 cores, both sides together, amounts to 20 ms of CPU time in the 2 seconds.
    table.BELOW(pairs + ": cores (median)", SPREAD_OF(engine.rounds.cores).median, 0.01, "cores");
    // Made here only to be asked for its thread count. The idle sides build their engine with the
    // same default constructor, in a process the bench cannot look into.
    const TESK::ENGINE probe;  // its default number of threads
    // With 4 engine threads, a server process of 5 threads gives 5 - 1 - 4 = 0. The limit of 0.5
    // lies between 0 and 1, so a single thread beyond these would exceed it.
    table.BELOW(
        pairs + FORMAT(": server side's threads beyond main and the engine's %d", probe.THREADS()),
        engine.rounds.last.server_threads - 1 - probe.THREADS(), 0.5, "threads");
    if (asio.built) {
        table.BELOW(pairs + ": memory a pair against asio's (median)",
                    RATIO_SPREAD(engine.rounds.bytes_per_pair, asio.rounds.bytes_per_pair).median,
                    2.0, "×");
    }
}

// Runs inside the bench process, as it measures a rate and not memory. The engine is made once,
// before the rounds, so the start of its threads is not part of any connection rate.
void RUN_CHURN_ROWS(TABLE& table) {
    TESK::ENGINE engine;
    std::vector<double> object, plain, asio, libuv;
    for (int round = 0; round < ROUNDS; ++round) {
        // Four turns are taken even when asio or libuv is not built; their turns then do nothing
        // and their vectors stay empty.
        EACH_IN_TURN(round, 4, [&](int i) {
            if (i == 0) object.push_back(OBJECT_CHURN(&engine, UNPACED, CHURN_COUNT));
            if (i == 1) plain.push_back(PLAIN_CHURN(CHURN_COUNT));
            if (i == 2 && ASIO_BUILT) asio.push_back(ASIO_CHURN(CHURN_COUNT));
            if (i == 3 && LIBUV_BUILT) libuv.push_back(LIBUV_CHURN(CHURN_COUNT));
        });
    }
    const std::string measure =
        "churn: connect, 64 B, close, " + COUNT(CHURN_COUNT) +
        FORMAT(
            " times to a plain server; one engine object (unpaced, %d engine threads) "
            "opened again and again",
            engine.THREADS());
    // Sets the same engine figures beside one baseline. The baseline's vector is read only when
    // the library is built, since it is empty otherwise.
    const auto row = [&](const char* name, bool built, const std::vector<double>& baseline) {
        table.ADD({"E", measure, WITH_RANGE("%.0f", SPREAD_OF(object)) + " connections/s",
                   std::string(name) +
                       (built ? ": " + WITH_RANGE("%.0f", SPREAD_OF(baseline)) + " connections/s"
                              : ": not built"),
                   built ? RATIO_WITH_RANGE(RATIO_SPREAD(object, baseline)) : "n/a"});
    };
    row("plain blocking sockets", true, plain);
    row("asio, asynchronous on one io_context", ASIO_BUILT, asio);
    row("libuv, one loop", LIBUV_BUILT, libuv);
    // Rates, so higher is better: 8,000 connections a second against 10,000 gives 0.8 and just
    // reaches the target.
    table.AT_LEAST("churn, engine object (unpaced) against plain sockets (median)",
                   RATIO_SPREAD(object, plain).median, 0.8);
}

// The engine takes part twice, paced and unpaced, under two library names that BUSY_CHILD turns
// into the same workload with a different pace.
void RUN_BUSY_ROWS(TABLE& table) {
    struct CONTENDER {
        const char* library;
        const char* name;
        bool built;
        std::vector<double> seconds, peak_bytes;
    };
    // The rows and targets below rely on this order: 0 is the unpaced engine, 1 the paced one, 2
    // the plain blocking sockets, and the baselines run from 2 to the end.
    std::vector<CONTENDER> contenders = {
        {"engine-unpaced", "engine objects, unpaced", true, {}, {}},
        {"engine", "engine objects, paced", true, {}, {}},
        {"plain-blocking",
         "plain blocking sockets, a thread for each direction of each",
         true,
         {},
         {}},
        {"plain-epoll", "plain nonblocking sockets in one epoll loop", true, {}, {}},
        {"asio", "asio, one io_context and one thread", ASIO_BUILT, {}, {}},
    };
    for (int round = 0; round < ROUNDS; ++round) {
        EACH_IN_TURN(round, static_cast<int>(contenders.size()), [&](int i) {
            CONTENDER& contender = contenders[static_cast<std::size_t>(i)];
            if (!contender.built) return;
            const BUSY busy = RUN_BUSY(contender.library);
            contender.seconds.push_back(busy.seconds);
            contender.peak_bytes.push_back(busy.peak_bytes);
        });
    }
    // Seconds become milliseconds and bytes become decimal megabytes through the scale, while the
    // vectors keep the raw units for the ratios.
    const auto text = [](const CONTENDER& c) {
        return WITH_RANGE("%.0f", SPREAD_OF(c.seconds), 1e3) + " ms, peak RSS +" +
               WITH_RANGE("%.0f", SPREAD_OF(c.peak_bytes), 1.0 / MEGA) + " MB";
    };
    const auto row = [&](const CONTENDER& engine, const CONTENDER& baseline) {
        table.ADD(
            {"E",
             COUNT(BUSY_PAIRS) + " pairs × 1 MiB each way at once, " + engine.name +
                 " (one caller thread over all, calls that never wait, a put of 64 KiB "
                 "whenever less is queued): time, peak RSS growth",
             text(engine),
             std::string(baseline.name) + (baseline.built ? ": " + text(baseline) : ": not built"),
             baseline.built
                 ? "time " + RATIO_WITH_RANGE(RATIO_SPREAD(engine.seconds, baseline.seconds)) +
                       " · RSS " +
                       RATIO_WITH_RANGE(RATIO_SPREAD(engine.peak_bytes, baseline.peak_bytes))
                 : "n/a"});
    };
    // The unpaced engine meets each of the baselines. The paced one gets a single row, against
    // blocking sockets, and no target of its own.
    for (std::size_t b = 2; b < contenders.size(); ++b) row(contenders[0], contenders[b]);
    row(contenders[1], contenders[2]);
    // Times, so lower is better: 1.1 s against 1.0 s gives 1.1 and stays below 1.2.
    table.BELOW("1,024 pairs × 1 MiB, engine unpaced: time against plain blocking (median)",
                RATIO_SPREAD(contenders[0].seconds, contenders[2].seconds).median, 1.2, "×");
    table.BELOW("1,024 pairs × 1 MiB, engine unpaced: peak RSS against plain blocking (median)",
                RATIO_SPREAD(contenders[0].peak_bytes, contenders[2].peak_bytes).median, 4.0, "×");
}

// The calls differ only in their engine argument: a pointer puts the objects on the shared engine,
// and nullptr gives them workers of their own. All three variants run in each round, so a ratio
// compares figures taken close together.
void RUN_ONE_CONNECTION_ROWS(TABLE& table) {
    TESK::ENGINE engine;
    std::vector<double> engine_rate, worker_rate, plain_rate;
    std::vector<double> engine_trip, worker_trip, plain_trip;
    for (int round = 0; round < BULK_ROUNDS; ++round) {
        EACH_IN_TURN(round, 3, [&](int i) {
            if (i == 0) engine_rate.push_back(OBJECT_RECEIVE_RATE(UNPACED, &engine));
            if (i == 1) worker_rate.push_back(OBJECT_RECEIVE_RATE(UNPACED, nullptr));
            if (i == 2) plain_rate.push_back(PLAIN_RECEIVE_RATE());
        });
    }
    for (int round = 0; round < ROUNDS; ++round) {
        EACH_IN_TURN(round, 3, [&](int i) {
            // A run yields many round trips, and only their median is kept. The range printed
            // later is thus the range of these medians over the rounds, not of single trips.
            if (i == 0) engine_trip.push_back(OBJECT_ROUND_TRIPS(UNPACED, &engine).median);
            if (i == 1) worker_trip.push_back(OBJECT_ROUND_TRIPS(UNPACED, nullptr).median);
            if (i == 2) plain_trip.push_back(PLAIN_ROUND_TRIPS().median);
        });
    }
    table.ADD({"E",
               "bulk receive on one engine object, unpaced, typed GET in 64 KiB pieces (group 9's "
               "measurement)",
               WITH_RANGE("%.0f", SPREAD_OF(engine_rate), 1.0 / MEGA) + " MB/s",
               "an object with workers of its own, unpaced: " +
                   WITH_RANGE("%.0f", SPREAD_OF(worker_rate), 1.0 / MEGA) +
                   " MB/s · blocking recv loop: " +
                   WITH_RANGE("%.0f", SPREAD_OF(plain_rate), 1.0 / MEGA) + " MB/s",
               "against workers " + RATIO_WITH_RANGE(RATIO_SPREAD(engine_rate, worker_rate)) +
                   " · against plain " + RATIO_WITH_RANGE(RATIO_SPREAD(engine_rate, plain_rate))});
    table.ADD({"E",
               "round trip of 64 B between two engine objects, unpaced, median of 20,000 (group "
               "9's measurement)",
               WITH_RANGE("%.1f", SPREAD_OF(engine_trip), 1e6) + " µs",
               "two objects with workers of their own, unpaced: " +
                   WITH_RANGE("%.1f", SPREAD_OF(worker_trip), 1e6) + " µs · two plain sockets: " +
                   WITH_RANGE("%.1f", SPREAD_OF(plain_trip), 1e6) + " µs",
               "against workers " + RATIO_WITH_RANGE(RATIO_SPREAD(engine_trip, worker_trip)) +
                   " · against plain " + RATIO_WITH_RANGE(RATIO_SPREAD(engine_trip, plain_trip))});
    table.AT_LEAST("bulk receive, engine object against an object with workers (median)",
                   RATIO_SPREAD(engine_rate, worker_rate).median, 1.0);
    // The tiny addition lets an exact tie, a ratio of 1.0, stay below the limit.
    table.BELOW("64 B round trip, engine objects against objects with workers (median)",
                RATIO_SPREAD(engine_trip, worker_trip).median, 1.0 + 1e-9, "×");
}

}  // namespace

// The entry point of a child process, with the arguments that HOLD_IDLE and RUN_BUSY pass to
// CHILD. The numbers are converted with std::stoi, which throws if one is not a number.
int RUN_CHILD(const std::vector<std::string>& arguments) {
    if (arguments.size() >= 4 && arguments[0] == "idle") {
        const bool server = arguments[2] == "server";
        // Only the clients are given a port. A server side comes with four arguments and gets 0
        // here, which IDLE_CHILD does not use for a server.
        const int port = arguments.size() >= 5 ? std::stoi(arguments[4]) : 0;
        return IDLE_CHILD(arguments[1], server, std::stoi(arguments[3]),
                          static_cast<std::uint16_t>(port));
    }
    if (arguments.size() >= 3 && arguments[0] == "busy") {
        return BUSY_CHILD(arguments[1], std::stoi(arguments[2]));
    }
    std::cerr << "tesknet_bench: unknown child mode\n";
    return 2;
}

// Where children can be started, the sections that need them run first, before this function
// creates the engines for churn and single connections in the bench process itself.
void RUN_ENGINE(TABLE& table, const CONTEXT&) {
    PROGRESS("engine objects beside plain sockets, asio and libuv (about 1.5 minutes)");
    if (CHILDREN_START) {
        PROGRESS("engine: 10,000 idle pairs");
        RUN_IDLE_ROWS(table);
        PROGRESS("engine: 1,024 busy pairs");
        RUN_BUSY_ROWS(table);
    } else {
        // Leaves a row in the table, so that the missing measurements show up as not made instead
        // of silently disappearing.
        table.ADD({"E", "idle and busy pairs in processes of their own",
                   "not measured here: the bench starts no child on Windows", "", ""});
    }
    PROGRESS("engine: churn");
    RUN_CHURN_ROWS(table);
    PROGRESS("engine: bulk receive and round trips on one connection");
    RUN_ONE_CONNECTION_ROWS(table);
    PROGRESS("engine: TLS bulk receive on one connection");
    RUN_ENGINE_TLS(table);
}

}  // namespace BENCH
