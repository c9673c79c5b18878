// Objects on an engine: a few threads serve them all, whatever they do.
// The whole suite runs on an engine too (the engine. run); these are the
// cases about the engine itself: its threads, its life, and one object
// never holding up another. Objects start in the run's mode, so the unpaced
// run covers the unpaced engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "support/loopback.h"
#include "support/pace.h"
#include "support/plain_sockets.h"
#include "support/process_figures.h"
#include "support/seam-pause.h"
#include "support/test_view.h"
#include "support/tls_peers.h"
#include "support/wait.h"
#include "tesknet/engine.h"
#include "tesknet/net.h"
#include "tesknet/socket.h"
#include "tesknet/version.h"

namespace {

using TESK_TEST::LOOPBACK;
using TESK_TEST::PATTERN;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::WAIT_UNTIL;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr bool SMALL = true;
#else
constexpr bool SMALL = false;
#endif

// An engine object connected to a plain peer.
struct ENGINE_PAIR {
    explicit ENGINE_PAIR(TESK::ENGINE& engine) : object(engine) {
        TESK_TEST::PLAIN_LISTENER listener;
        if (object.OPEN_CLIENT(LOOPBACK, listener.port) != TESK::ERROR_NONE) {
            throw std::runtime_error("cannot connect over loopback");
        }
        peer = listener.ACCEPT_ONE();
    }
    ~ENGINE_PAIR() { TESK_TEST::CLOSE_FD(peer); }
    TESK::SOCKET object;
    int peer = -1;
};

// One message out through the object and back from its peer, as the peer
// echoes; the seconds it took.
double ROUND_TRIP(ENGINE_PAIR& pair, const std::string& message) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.object.PUT_TEXT(message), -1);
    EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(pair.peer, message.size()), message);
    EXPECT_TRUE(TESK_TEST::SEND_ALL(pair.peer, message));
    std::string back(message.size(), '\0');
    std::int32_t elems = static_cast<std::int32_t>(message.size());
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(back.data()), elems, 10000, 0),
              static_cast<std::int32_t>(message.size()));
    EXPECT_EQ(back, message);
    return SECONDS_SINCE(start);
}

TEST(Engine, StartsTheThreadsAskedForWithinItsBounds) {
    struct CASE {
        std::int32_t asked;
        std::int32_t least;
        std::int32_t most;
    };
    const CASE cases[] = {
        {0, 1, TESK::ENGINE::MOST_AUTOMATIC_THREADS},
        {-5, 1, TESK::ENGINE::MOST_AUTOMATIC_THREADS},
        {3, 3, 3},
        {TESK::ENGINE::MOST_THREADS + 1, TESK::ENGINE::MOST_THREADS, TESK::ENGINE::MOST_THREADS},
    };
    // The thread sanitizer starts a thread of its own along with the first
    // thread the process starts; that one must be there before counting.
    { TESK::ENGINE first(1); }
    for (const CASE& one : cases) {
        SCOPED_TRACE(one.asked);
        const long before = TESK_TEST::PROCESS_THREADS();
        {
            TESK::ENGINE engine(one.asked);
            EXPECT_GE(engine.THREADS(), one.least);
            EXPECT_LE(engine.THREADS(), one.most);
            if (before != -1) {
                EXPECT_EQ(TESK_TEST::PROCESS_THREADS(), before + engine.THREADS());
            }
        }
        // A joined thread leaves the system's list a moment after the join.
        if (before != -1) {
            EXPECT_TRUE(WAIT_UNTIL([&] { return TESK_TEST::PROCESS_THREADS() == before; }))
                << TESK_TEST::PROCESS_THREADS() << " threads, " << before << " before";
        }
    }
}

// Many objects open and idle: the threads are the engine's, however many
// objects there are, and the engine keeps serving them. Each object is one
// end of a connection between two engine objects, so the process holds one
// descriptor an object: 10,000 need the soft limit raised (to the hard
// limit, when that allows it; else as many as fit are made).
TEST(Engine, TenThousandIdleObjectsAddNoThread) {
    if (TESK_TEST::ENGINE_RUN()) GTEST_SKIP() << "the same as the paced run: its engine is its own";
    int objects = SMALL ? 1000 : 10000;
#ifndef _WIN32
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = static_cast<rlim_t>(objects) + 256;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    objects = std::min<int>(objects, static_cast<int>(limit.rlim_cur) - 256) / 2 * 2;
#endif
    TESK::ENGINE engine(2);
    const long threads = TESK_TEST::PROCESS_THREADS();
    TESK::SOCKET listening(engine);
    ASSERT_EQ(listening.OPEN_SERVER(LOOPBACK, 0, 1024), TESK::ERROR_NONE);
    const std::uint16_t port = TESK::PLATFORM::NETWORK_TO_HOST_16(listening.ADDRESS().port);
    std::vector<std::unique_ptr<TESK::SOCKET>> ends;
    ends.reserve(static_cast<std::size_t>(objects));
    for (int i = 0; i < objects / 2; ++i) {
        ends.push_back(std::make_unique<TESK::SOCKET>(engine));
        ASSERT_EQ(ends.back()->OPEN_CLIENT(LOOPBACK, port), TESK::ERROR_NONE) << i;
        ends.push_back(std::make_unique<TESK::SOCKET>(engine));
        ASSERT_EQ(ends.back()->ACCEPT_FROM(listening, 10.0), -1) << i;
    }
    EXPECT_EQ(engine.OBJECTS(), objects + 1);
    EXPECT_EQ(TESK_TEST::PROCESS_THREADS(), threads);
    // Still served: the first and the last pair talk.
    for (const std::size_t first : {std::size_t{0}, ends.size() - 2}) {
        ASSERT_EQ(ends[first]->PUT_TEXT("ping"), -1);
        std::string got(4, '\0');
        std::int32_t elems = 4;
        EXPECT_EQ(
            ends[first + 1]->GET(reinterpret_cast<std::uint8_t*>(got.data()), elems, 10000, 0), 4);
        EXPECT_EQ(got, "ping");
    }
    ends.clear();
    EXPECT_EQ(engine.OBJECTS(), 1);
}

// One object's connection opened, used and closed again and again, and
// objects made and destroyed while another object keeps the same thread
// busy: each destruction returns, and the busy object's stream arrives
// whole and in order.
TEST(Engine, ObjectsComeAndGoWhileTheThreadIsBusy) {
    TESK::ENGINE engine(1);
    ENGINE_PAIR busy(engine);
    const std::string stream = PATTERN(SMALL ? 2 * 1024 * 1024 : 16 * 1024 * 1024, 3);
    std::string received;
    std::thread reader(
        [&] { received = TESK_TEST::RECEIVE_EXACTLY(busy.peer, stream.size(), 120.0); });
    std::thread writer([&] {
        for (std::size_t at = 0; at < stream.size(); at += 64 * 1024) {
            const auto piece =
                static_cast<std::int32_t>(std::min<std::size_t>(64 * 1024, stream.size() - at));
            ASSERT_EQ(busy.object.PUT_RAW(stream.data() + at, piece), piece);
        }
    });

    TESK_TEST::PLAIN_LISTENER listener;
    TESK::SOCKET reopened(engine);
    const int lives = SMALL ? 20 : 100;
    for (int i = 0; i < lives; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(reopened.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
        int peer = listener.ACCEPT_ONE();
        ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "hi"));
        ASSERT_TRUE(WAIT_UNTIL([&] { return reopened.AVAILABLE() == 2; }));
        ASSERT_EQ(reopened.SKIP(2), -1);
        EXPECT_EQ(reopened.CLOSE(), 0);
        TESK_TEST::CLOSE_FD(peer);

        auto passing = std::make_unique<TESK::SOCKET>(engine);
        ASSERT_EQ(passing->OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
        int passing_peer = listener.ACCEPT_ONE();
        passing->PUT_TEXT("bye");
        passing.reset();
        EXPECT_EQ(TESK_TEST::RECEIVE_UNTIL_CLOSED(passing_peer), "bye");
        TESK_TEST::CLOSE_FD(passing_peer);
    }
    writer.join();
    reader.join();
    EXPECT_TRUE(received == stream) << received.size() << " of " << stream.size() << " bytes";
    EXPECT_EQ(engine.OBJECTS(), 2);
}

// A close need not wake the engine: where the closed descriptor leaves the
// readiness set by itself, the engine puts the slot's watch right when it
// next serves it. The number the close gave back, taken at once by the same
// object's next connection or by another object's on the same thread, is
// watched for its new connection, and the other object keeps its own.
TEST(Engine, ANumberGivenOutAgainIsWatchedForItsNewConnection) {
    struct CASE {
        const char* name;
        bool by_another;
    };
    const CASE cases[] = {{"the same object's next connection", false},
                          {"another object's connection", true}};
    TESK::ENGINE engine(1);
    TESK_TEST::PLAIN_LISTENER listener;
    // The peer's bytes reach the object through the engine.
    const auto arrive = [](TESK::SOCKET& object, int peer, const std::string& text) {
        if (!TESK_TEST::SEND_ALL(peer, text)) return false;
        const auto size = static_cast<std::int32_t>(text.size());
        return WAIT_UNTIL([&] { return object.AVAILABLE() == size; }) && object.SKIP(size) == -1;
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TESK::SOCKET first(engine);
        TESK::SOCKET second(engine);
        int reused = 0;
        for (int round = 0; round < (SMALL ? 10 : 40); ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(first.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
            int first_peer = listener.ACCEPT_ONE();
            ASSERT_TRUE(arrive(first, first_peer, "a")) << "watched before the close";
            const std::int32_t number = first.handle.load();
            ASSERT_EQ(first.CLOSE(), 0);
            TESK_TEST::CLOSE_FD(first_peer);

            TESK::SOCKET& taker = c.by_another ? second : first;
            ASSERT_EQ(taker.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
            int taker_peer = listener.ACCEPT_ONE();
            if (taker.handle.load() == number) ++reused;
            ASSERT_TRUE(arrive(taker, taker_peer, "bb")) << "the new connection is not watched";
            if (c.by_another) {
                // The first object's stale watch is put right now; the number
                // stays watched for the second.
                ASSERT_EQ(first.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
                int again = listener.ACCEPT_ONE();
                ASSERT_TRUE(arrive(first, again, "ccc"));
                ASSERT_TRUE(arrive(second, taker_peer, "dddd")) << "the number's watch was dropped";
                EXPECT_EQ(first.CLOSE(), 0);
                TESK_TEST::CLOSE_FD(again);
            }
            EXPECT_EQ(taker.CLOSE(), 0);
            TESK_TEST::CLOSE_FD(taker_peer);
        }
        EXPECT_GT(reused, 0) << "the system never gave the number out again at once";
    }
}

// An opening whose descriptor the engine's readiness set took at once wakes
// no engine thread, but for bytes queued before it: those go out on the new
// connection, whichever way it was opened.
TEST(Engine, BytesQueuedWhileClosedGoOutOnceOpened) {
    struct CASE {
        const char* name;
        bool accepted;
    };
    const CASE cases[] = {{"connected", false}, {"accepted", true}};
    TESK::ENGINE engine(1);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TESK::SOCKET object(engine);
        ASSERT_EQ(object.PUT_LINE("early"), -1);
        int peer = -1;
        if (c.accepted) {
            TESK::SOCKET listening(engine);
            ASSERT_EQ(listening.OPEN_SERVER(LOOPBACK, 0, 1), TESK::ERROR_NONE);
            peer = TESK_TEST::CONNECT_PLAIN(TESK::RECORD_PORT(listening.ADDRESS()));
            ASSERT_EQ(object.ACCEPT_FROM(listening, 10.0), -1);
        } else {
            TESK_TEST::PLAIN_LISTENER listener;
            ASSERT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
            peer = listener.ACCEPT_ONE();
        }
        ASSERT_NE(peer, -1);
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(peer, 7, 10.0), "early\r\n");
        TESK_TEST::CLOSE_FD(peer);
    }
}

// The engine goes first: it closes what is still open (the peers see the
// end), and the objects left behind stay closed and safe to use and destroy.
TEST(Engine, DestroyedWithObjectsOpenClosesThemForGood) {
    auto engine = std::make_unique<TESK::ENGINE>(2);
    std::vector<std::unique_ptr<ENGINE_PAIR>> pairs;
    for (int i = 0; i < 4; ++i) pairs.push_back(std::make_unique<ENGINE_PAIR>(*engine));
    auto listening = std::make_unique<TESK::SOCKET>(*engine);
    ASSERT_EQ(listening->OPEN_SERVER(LOOPBACK, 0, 8), TESK::ERROR_NONE);
    ASSERT_TRUE(TESK_TEST::SEND_ALL(pairs[0]->peer, "kept"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pairs[0]->object.AVAILABLE() == 4; }));

    engine.reset();
    for (auto& pair : pairs) {
        EXPECT_EQ(pair->object.IS_CLOSED(), -1);
        EXPECT_EQ(TESK_TEST::RECEIVE_UNTIL_CLOSED(pair->peer), "");
    }
    EXPECT_EQ(listening->IS_CLOSED(), -1);
    EXPECT_EQ(pairs[0]->object.GET_LINE(), "kept") << "what was received stays readable";
    TESK_TEST::PLAIN_LISTENER listener;
    EXPECT_EQ(pairs[1]->object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_CONNECT);
    EXPECT_NE(pairs[1]->object.ERROR_DETAIL().find("engine was destroyed"), std::string::npos)
        << pairs[1]->object.ERROR_DETAIL();
    {
        // Refused before it connected: the first connection the listener
        // takes is the one made after it.
        int next = TESK_TEST::CONNECT_PLAIN(listener.port);
        ASSERT_TRUE(TESK_TEST::SEND_ALL(next, "n"));
        int first = listener.ACCEPT_ONE();
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(first, 1, 10.0), "n")
            << "the refused opening connected first";
        TESK_TEST::CLOSE_FD(first);
        TESK_TEST::CLOSE_FD(next);
    }
    EXPECT_EQ(listening->OPEN_SERVER(LOOPBACK, 0, 8), TESK::ERROR_LISTEN);
    {
        // Nor does an accept from a listener that lives take a client away.
        TESK::SOCKET live;
        ASSERT_EQ(live.OPEN_SERVER(LOOPBACK, 0, 8), TESK::ERROR_NONE);
        int client = TESK_TEST::CONNECT_PLAIN(TESK::RECORD_PORT(live.ADDRESS()));
        EXPECT_EQ(pairs[1]->object.ACCEPT_FROM(live, -1.0), 0);
        TESK::SOCKET taker;
        EXPECT_EQ(taker.ACCEPT_FROM(live, 10.0), -1) << "the client was taken and dropped";
        TESK_TEST::CLOSE_FD(client);
    }
    EXPECT_EQ(pairs[2]->object.PUT_LINE("queued"), -1);
    EXPECT_EQ(pairs[3]->object.CLOSE(), 0);
    pairs.clear();
    listening.reset();
}

// An opening whose handle was made before the engine went, and is stored
// after: refused, or closed as the engine's objects were, never left open
// with nobody to serve it.
TEST(Engine, AnOpeningTheEnginesDestructionOvertookIsNotLeftOpen) {
    TESK_TEST::PLAIN_LISTENER listener;
    struct CASE {
        const char* what;
        TESK::ERROR_CODE (*open)(TESK::SOCKET& object, std::uint16_t port);
    };
    const CASE cases[] = {
        {"a connection", [](TESK::SOCKET& object,
                            std::uint16_t port) { return object.OPEN_CLIENT(LOOPBACK, port); }},
        {"a listener",
         [](TESK::SOCKET& object, std::uint16_t) { return object.OPEN_SERVER(LOOPBACK, 0, 8); }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = std::make_unique<TESK::ENGINE>(1);
        TESK::SOCKET late(*engine);
        std::thread opener;
        {
            TESK_TEST::SEAM_PAUSE before_store(TESK::SEAM::POINT::OPEN_BEFORE_STORE);
            opener = std::thread([&] { c.open(late, listener.port); });
            ASSERT_TRUE(before_store.WAIT_PAUSED());
            engine.reset();
            before_store.RELEASE();
        }
        opener.join();
        EXPECT_EQ(late.IS_CLOSED(), -1) << "open on an engine that is gone";
    }
}

// Unpaced, a waiting get receives from the connection itself while the
// engine stands aside; once no caller takes turns the engine buffers what
// arrives again, and sees the end of the stream.
TEST(Engine, StandsAsideWhileACallerReceivesAndComesBack) {
    TESK::ENGINE engine(1);
    ENGINE_PAIR pair(engine);
    pair.object.SET_PACED(0);
    TESK_TEST::SEAM_PAUSE counting(TESK::SEAM::POINT::READER_IN_CALL, 1 << 30);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int before = counting.ARRIVALS();
        std::atomic<std::int32_t> result{-1};
        char got[4] = {};
        std::thread reader([&] {
            std::int32_t elems = 4;
            result = pair.object.GET(reinterpret_cast<std::uint8_t*>(got), elems, 10000, 0);
        });
        // The caller is in its own receive before the bytes come.
        ASSERT_TRUE(WAIT_UNTIL([&] { return counting.ARRIVALS() > before; }));
        ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, "abcd"));
        reader.join();
        EXPECT_EQ(result.load(), 4);
        EXPECT_EQ(std::string(got, 4), "abcd");

        ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, "efgh"));
        ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 4; }))
            << "the engine never came back to the connection";
        std::string next(4, '\0');
        EXPECT_EQ(pair.object.GET_RAW(next.data(), 4, 0), 4);
        EXPECT_EQ(next, "efgh");
    }
    TESK_TEST::SHUTDOWN_SENDING(pair.peer);
    EXPECT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
}

// An engine object holds a block only while bytes are unread or pending:
// made when they arrive or are put, given back once they are read or sent
// and the object is quiet; an object with workers keeps its two. An idle
// connection, client or accepted, has made none of the parts made at their
// first use (nobody waited on it, it failed nowhere).
TEST(Engine, AnIdleObjectHoldsNoBlock) {
    using TESK::TEST_VIEW;
    TESK::SOCKET own;
    if (!TESK_TEST::ENGINE_RUN()) {
        EXPECT_EQ(TEST_VIEW::BLOCKS(own), 2) << "an object with workers";
    }
    TESK::ENGINE engine(1);
    const auto none = [](TESK::SOCKET& object) {
        return WAIT_UNTIL([&] { return TEST_VIEW::BLOCKS(object) == 0; });
    };
    for (const std::int32_t paced : {-1, 0}) {
        SCOPED_TRACE(paced);
        TESK::SOCKET fresh(engine);
        fresh.SET_PACED(paced);
        EXPECT_EQ(TEST_VIEW::BLOCKS(fresh), 0) << "never used";

        ENGINE_PAIR pair(engine);
        pair.object.SET_PACED(paced);
        EXPECT_TRUE(none(pair.object)) << "connected and idle";
        EXPECT_EQ(TEST_VIEW::PARTS_MADE(fresh), 0) << "never used";
        EXPECT_EQ(TEST_VIEW::PARTS_MADE(pair.object), 0) << "connected and idle";
        {
            TESK::SOCKET listening(engine);
            TESK::SOCKET accepted(engine);
            accepted.SET_PACED(paced);
            ASSERT_EQ(listening.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
            int client = TESK_TEST::CONNECT_PLAIN(TESK::RECORD_PORT(listening.ADDRESS()));
            ASSERT_GE(client, 0);
            EXPECT_NE(accepted.ACCEPT_FROM(listening, 10.0), 0);
            EXPECT_TRUE(none(accepted)) << "accepted and idle";
            EXPECT_EQ(TEST_VIEW::PARTS_MADE(accepted), 0) << "accepted and idle";
            TESK_TEST::CLOSE_FD(client);
        }
        const std::string incoming = PATTERN(256 * 1024, 5);
        ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, incoming));
        ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() >= 1000; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ticks pass
        EXPECT_GE(TEST_VIEW::BLOCKS(pair.object), 1) << "bytes unread";
        std::string got(incoming.size(), '\0');
        std::int32_t elems = static_cast<std::int32_t>(got.size());
        ASSERT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(got.data()), elems, 30000, 0),
                  elems);
        EXPECT_TRUE(got == incoming);
        EXPECT_TRUE(none(pair.object)) << "everything read";

        const std::string outgoing = PATTERN(256 * 1024, 6);
        ASSERT_EQ(pair.object.PUT_TEXT(outgoing), -1);
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(pair.peer, outgoing.size(), 30.0), outgoing);
        EXPECT_TRUE(none(pair.object)) << "everything sent";

        TESK::SOCKET first(engine);
        TESK::SOCKET second(engine);
        first.SET_PACED(paced);
        second.SET_PACED(paced);
        ASSERT_EQ(second.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
        ASSERT_EQ(first.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
        TESK::ADDRESS_RECORD to = second.ADDRESS();
        to.ipv4 = TESK::RESOLVE("127.0.0.1");
        first.SET_DESTINATION(to);
        ASSERT_EQ(first.PUT_DATAGRAM("one", 3), -1);
        std::string message;
        EXPECT_EQ(second.GET_DATAGRAM(message, nullptr, 10.0), -1);
        EXPECT_EQ(message, "one");
        EXPECT_TRUE(none(first)) << "datagram sent";
        EXPECT_TRUE(none(second)) << "datagram read";
    }
}

#if TESKNET_HAS_TLS
// A TLS session may hold what no readiness will ever report: the plaintext
// of records it opened beyond a cycle's room (a paced cycle takes 8 KiB, a
// record holds 16), and an end seen after plaintext. A peer that sends a
// burst of records and then stays silent, or says goodbye and waits for the
// answer, must find every byte buffered by the engine, with no caller
// receiving, and its goodbye answered once the object sees the end.
TEST(Engine, TlsBytesTheSessionHoldsArriveThoughThePeerFallsSilent) {
    const TESK_TEST::TLS_FILES& files = TESK_TEST::TEST_CERTIFICATES();
    ASSERT_FALSE(files.folder.empty()) << "no certificates: is openssl there?";
    struct CASE {
        const char* what;
        std::int32_t paced;
        bool goodbye;
    };
    const CASE cases[] = {
        {"paced, silent after the burst", -1, false},
        {"unpaced, silent after the burst", 0, false},
        {"paced, goodbye after the burst", -1, true},
        {"unpaced, goodbye after the burst", 0, true},
    };
    const std::string burst = PATTERN(5 * 16384 + 1000, 7);
    for (const CASE& c : cases) {
        TESK::ENGINE engine(1);
        TESK_TEST::PLAIN_LISTENER listener;
        int answer = 1;
        std::thread peer([&] {
            TESK_TEST::PLAIN_TLS* tls =
                TESK_TEST::ACCEPT_PLAIN_TLS(listener.ACCEPT_ONE(), files.server, files.key);
            if (tls == nullptr) return;
            TESK_TEST::PLAIN_TLS_WRITE(tls, burst);
            if (c.goodbye) TESK_TEST::PLAIN_TLS_SAY_GOODBYE(tls);
            char more = 0;
            answer = TESK_TEST::PLAIN_TLS_READ(tls, &more, 1);
            TESK_TEST::FREE_PLAIN_TLS(tls);
        });
        TESK::SOCKET object(engine);
        object.SET_PACED(c.paced);
        object.SET_TLS_TRUST(files.ca);
        object.SET_CONNECT_TIMEOUT(20.0);
        ASSERT_EQ(object.OPEN_CLIENT_TLS("localhost", listener.port), TESK::ERROR_NONE) << c.what;
        EXPECT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() >= std::ssize(burst); }, 20.0))
            << c.what << ": " << object.AVAILABLE() << " of " << burst.size();
        if (c.goodbye) {
            EXPECT_TRUE(WAIT_UNTIL([&] { return object.IS_CLOSED() == -1; }, 20.0)) << c.what;
        } else {
            EXPECT_EQ(object.IS_CLOSED(), 0) << c.what;
        }
        object.CLOSE();  // ours, when the object did not close itself
        peer.join();
        EXPECT_EQ(answer, 0) << c.what << ": the peer saw no close notification";
        std::string got(burst.size(), '\0');
        EXPECT_EQ(object.GET_RAW(got.data(), std::ssize(got), 0), std::ssize(burst)) << c.what;
        EXPECT_TRUE(got == burst) << c.what << ": other bytes than were sent";
    }
}

// An unpaced caller waiting in a get receives from the connection itself,
// and its pass may leave in the session what no readiness will report: here
// the peer's goodbye, read with the rest of a line, while the peer waits for
// the answer on a connection with nothing more to read. The engine, whose
// thread is held on another object meanwhile so that it cannot have seen the
// connection ready, must be told: the object reads as closed and the peer
// gets its answer. Bytes left unread keep the object's block, whose remaking
// would tell the engine anyway.
TEST(Engine, AnEndAWaitingCallerLeftInTheSessionIsSeenAndAnswered) {
    const TESK_TEST::TLS_FILES& files = TESK_TEST::TEST_CERTIFICATES();
    ASSERT_FALSE(files.folder.empty()) << "no certificates: is openssl there?";
    const std::string rest = "def\nghi";
    // What TLS 1.3 adds: a record's header, type and tag; the goodbye's record.
    constexpr long RECORD_BYTES = 5 + 1 + 16;
    constexpr long GOODBYE_BYTES = RECORD_BYTES + 2;
    TESK::ENGINE engine(1);
    TESK_TEST::PLAIN_LISTENER listener;
    std::atomic<int> step{0};  // 1: the line's start goes; 2: its rest and the goodbye
    std::atomic<bool> said{false};
    int answer = 1;
    std::thread peer([&] {
        TESK_TEST::PLAIN_TLS* tls =
            TESK_TEST::ACCEPT_PLAIN_TLS(listener.ACCEPT_ONE(), files.server, files.key);
        if (tls == nullptr) return;
        WAIT_UNTIL([&] { return step.load() >= 1; }, 30.0);
        TESK_TEST::PLAIN_TLS_WRITE(tls, "abc");
        WAIT_UNTIL([&] { return step.load() >= 2; }, 30.0);
        TESK_TEST::PLAIN_TLS_WRITE(tls, rest);
        TESK_TEST::PLAIN_TLS_SAY_GOODBYE(tls);
        said.store(true);
        char more = 0;
        answer = TESK_TEST::PLAIN_TLS_READ(tls, &more, 1);
        TESK_TEST::FREE_PLAIN_TLS(tls);
    });
    struct PEER_ENDS {
        std::thread& thread;
        std::atomic<int>& step;
        ~PEER_ENDS() {
            step.store(2);
            if (thread.joinable()) thread.join();
        }
    } peer_ends{peer, step};
    TESK::SOCKET object(engine);
    object.SET_PACED(0);
    object.SET_TLS_TRUST(files.ca);
    object.SET_CONNECT_TIMEOUT(20.0);
    ASSERT_EQ(object.OPEN_CLIENT_TLS("localhost", listener.port), TESK::ERROR_NONE);
    ENGINE_PAIR other(engine);
    other.object.SET_PACED(0);
    step.store(1);
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 3; }));

    {
        TESK_TEST::SEAM_PAUSE engine_held(TESK::SEAM::POINT::RECEIVE_BEFORE_ENTER);
        ASSERT_TRUE(TESK_TEST::SEND_ALL(other.peer, "x"));
        ASSERT_TRUE(engine_held.WAIT_PAUSED());
        step.store(2);
        // Whatever else is unread (the session tickets), the goodbye is in.
        ASSERT_TRUE(WAIT_UNTIL([&] {
            return said.load() && TESK_TEST::UNREAD_BYTES(object.handle.load()) >=
                                      std::ssize(rest) + RECORD_BYTES + GOODBYE_BYTES;
        }));
        std::string line;
        ASSERT_EQ(object.GET_LINE(line, 20.0), TESK::SOCKET::LINE_TAKEN);
        EXPECT_EQ(line, "abcdef");
    }
    EXPECT_TRUE(WAIT_UNTIL([&] { return object.IS_CLOSED() == -1; }, 10.0))
        << "the end in the session was never seen";
    object.CLOSE();
    peer.join();
    EXPECT_EQ(answer, 0) << "the peer saw no close notification";
    std::string last(3, '\0');
    EXPECT_EQ(object.GET_RAW(last.data(), 3, 0), 3);
    EXPECT_EQ(last, "ghi");
}
#endif

// The bound an object's round trip stays within while another object on
// the same thread is stalled or flooding: far above a loaded machine's
// scheduling delays, far below what waiting on the other object would cost
// (a close's linger is 2 s, a paced megabyte 128 ms).
constexpr double ROUND_TRIP_BOUND_SECONDS = 1.0;

// A peer that stopped reading, with megabytes queued for it and then its
// end of the stream sent, leaves its object draining until the linger runs
// out; the other object's bytes go and come meanwhile.
TEST(Engine, AStalledPeerNeverHoldsUpAnotherObject) {
    TESK::ENGINE engine(1);
    ENGINE_PAIR stalled(engine);
    ENGINE_PAIR lively(engine);
    // Far more than the kernel's buffers on both ends take.
    const std::string queued(32 * 1024 * 1024, 'q');
    ASSERT_EQ(stalled.object.PUT_TEXT(queued), -1);
    TESK_TEST::SHUTDOWN_SENDING(stalled.peer);  // its object drains, then closes

    double longest = 0.0;
    const auto start = std::chrono::steady_clock::now();
    int trips = 0;
    while (SECONDS_SINCE(start) < 1.5 || trips < 20) {
        longest = std::max(longest, ROUND_TRIP(lively, "m" + std::to_string(trips)));
        ++trips;
    }
    EXPECT_LT(longest, ROUND_TRIP_BOUND_SECONDS);
    EXPECT_TRUE(WAIT_UNTIL([&] { return stalled.object.IS_CLOSED() == -1; }))
        << "the linger ends the stalled drain";
}

// One object's peer sends without pause; another object's messages still
// go and come within the bound, and the flood keeps moving too.
TEST(Engine, OneFloodingObjectLeavesTheOthersTheirTurn) {
    TESK::ENGINE engine(1);
    ENGINE_PAIR flooded(engine);
    ENGINE_PAIR quiet(engine);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string block(64 * 1024, 'f');
        while (flooding.load() && TESK_TEST::SEND_ALL(flooded.peer, block)) {
        }
    });
    std::atomic<std::int64_t> drained{0};
    std::thread reader([&] {
        std::vector<char> sink(64 * 1024);
        while (flooding.load()) {
            drained +=
                flooded.object.GET_RAW(sink.data(), static_cast<std::int32_t>(sink.size()), 0);
            std::this_thread::yield();
        }
    });
    // The flood is under way before the other object's turns are timed.
    const bool flowing = WAIT_UNTIL([&] { return drained.load() >= 1024 * 1024; });

    double longest = 0.0;
    for (int i = 0; i < 50; ++i)
        longest = std::max(longest, ROUND_TRIP(quiet, "q" + std::to_string(i)));
    flooding.store(false);
    TESK_TEST::SHUTDOWN_SENDING(flooded.peer);
    reader.join();
    flooded.object.CLOSE();
    flood.join();
    EXPECT_LT(longest, ROUND_TRIP_BOUND_SECONDS);
    EXPECT_TRUE(flowing) << "the flood moved only " << drained.load() << " bytes";
}

}  // namespace
