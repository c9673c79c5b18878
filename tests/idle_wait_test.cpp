// Idle workers wait for work instead of ticking. Every source of work must
// reach a waiting worker: the recheck that would hide a lost wake-up is off
// here, so one shows as a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace {

using TESK_TEST::DATAGRAM_PEER;
using TESK_TEST::LOOPBACK;
using TESK_TEST::PLAIN_LISTENER;
using TESK_TEST::RECEIVE_EXACTLY;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

// Checks that TESK::SOCKET objects whose workers have gone idle react promptly to a new
// connection, a stored handle, queued text, a hold or destruction. The fixture switches off the
// recheck before a test builds its objects, and IDLE_A_WHILE gives their workers time to fall
// asleep. The event under test follows, and its effect must show within PROMPT seconds, at the
// plain peer or in the object itself.
constexpr double PROMPT = 0.5;

// The switch is shared by the whole process, so TearDown has to turn the recheck on again, or
// later tests would run without it.
class IdleWait : public ::testing::Test {
  protected:
    void SetUp() override { TESK::SEAM::no_idle_recheck = true; }
    void TearDown() override { TESK::SEAM::no_idle_recheck = false; }
};

// Lets the workers reach their idle wait; what is tested is that they leave
// it, whenever they entered it.
void IDLE_A_WHILE() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

using TESK_TEST::CONNECT_PLAIN;

// Each opening connects `object` (idle until now) and returns the plain peer.
struct OPENING {
    const char* name;
    // The returned descriptor passes to the caller, which closes it; -1 stops the test.
    std::function<int(TESK::SOCKET& object, PLAIN_LISTENER& listener)> open;
};

TEST_F(IdleWait, EveryOpeningWakesBothWorkers) {
    const OPENING openings[] = {
        {"OPEN_CLIENT by address",
         [](TESK::SOCKET& object, PLAIN_LISTENER& listener) {
             EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
             return listener.ACCEPT_ONE();
         }},
        {"OPEN_CLIENT by name",
         [](TESK::SOCKET& object, PLAIN_LISTENER& listener) {
             EXPECT_EQ(object.OPEN_CLIENT("localhost", listener.port), TESK::ERROR_NONE);
             return listener.ACCEPT_ONE();
         }},
        {"ACCEPT on its own listener",
         [](TESK::SOCKET& object, PLAIN_LISTENER&) {
             EXPECT_EQ(object.OPEN_SERVER(0, 4), TESK::ERROR_NONE);
             // Listening alone connects nothing, so the workers are idle again when ACCEPT brings
             // in the connection.
             IDLE_A_WHILE();
             // Connecting before ACCEPT works on one thread, because the system completes the
             // connection on the listener's queue and ACCEPT then picks it up.
             const int peer = CONNECT_PLAIN(TESK_TEST::LOCAL_PORT(object.listener.load()));
             EXPECT_EQ(object.ACCEPT(5.0), -1);
             return peer;
         }},
        {"ACCEPT_FROM another object's listener",
         [](TESK::SOCKET& object, PLAIN_LISTENER&) {
             // Being static, the owner keeps listening after this lambda returns; the CLOSE drops
             // a listener left from an earlier call.
             static TESK::SOCKET owner;
             owner.CLOSE();
             EXPECT_EQ(owner.OPEN_SERVER(0, 4), TESK::ERROR_NONE);
             const int peer = CONNECT_PLAIN(TESK_TEST::LOCAL_PORT(owner.listener.load()));
             EXPECT_EQ(object.ACCEPT_FROM(owner, 5.0), -1);
             return peer;
         }},
        {"reopening after a close",
         [](TESK::SOCKET& object, PLAIN_LISTENER& listener) {
             EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
             int first = listener.ACCEPT_ONE();
             EXPECT_EQ(object.CLOSE(), 0);
             TESK_TEST::CLOSE_FD(first);
             // The workers have now served one connection and lost it, so this idle wait is
             // entered from a used object, not a new one.
             IDLE_A_WHILE();
             EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
             return listener.ACCEPT_ONE();
         }},
    };
    for (const OPENING& opening : openings) {
        SCOPED_TRACE(opening.name);
        PLAIN_LISTENER listener;
        TESK::SOCKET object;
        IDLE_A_WHILE();
        int peer = opening.open(object, listener);
        ASSERT_NE(peer, -1);

        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(SEND_ALL(peer, "ping"));
        // The four bytes show that the receive worker woke; "pong" at the peer shows the same for
        // the send worker.
        EXPECT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 4; }, PROMPT));
        ASSERT_TRUE(object.PUT_TEXT("pong"));
        EXPECT_EQ(RECEIVE_EXACTLY(peer, 4, PROMPT), "pong");
        // Connected with nothing to send, the send worker waits for a put.
        IDLE_A_WHILE();
        ASSERT_TRUE(object.PUT_TEXT("again"));
        EXPECT_EQ(RECEIVE_EXACTLY(peer, 5, PROMPT), "again");
        // Three waits of at most 0.5 s each give the 1.5 s bound.
        EXPECT_LT(SECONDS_SINCE(start), 3 * PROMPT);
        TESK_TEST::CLOSE_FD(peer);
    }
}

TEST_F(IdleWait, AHandleStoredByTheCallerIsSeenAfterWakeWorkers) {
    DATAGRAM_PEER object_side;
    DATAGRAM_PEER sender;
    TESK::SOCKET object;
    IDLE_A_WHILE();
    // The kind goes in before the handle, so a worker that sees the new handle finds its kind
    // already set.
    object.kind.store(1);
    object.handle.store(TESK_TEST::DUPLICATE_SOCKET(object_side.fd));
    // Plain stores wake nobody; without this call the workers could sleep on beside a usable
    // handle.
    object.WAKE_WORKERS();
    ::sendto(sender.fd, "dgram", 5, 0, reinterpret_cast<const sockaddr*>(&object_side.record),
             sizeof(object_side.record));
    EXPECT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 5; }, PROMPT));
}

TEST_F(IdleWait, HoldsAndDestructionReachIdleWorkers) {
    struct CASE {
        const char* name;
        bool connected;
    };
    for (const CASE c : {CASE{"unconnected", false}, CASE{"connected, nothing queued", true}}) {
        SCOPED_TRACE(c.name);
        PLAIN_LISTENER listener;
        auto object = std::make_unique<TESK::SOCKET>();
        int peer = -1;
        if (c.connected) {
            ASSERT_EQ(object->OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
            peer = listener.ACCEPT_ONE();
        }
        IDLE_A_WHILE();
        auto start = std::chrono::steady_clock::now();
        // The call itself is timed: one that waited for a sleeping worker without waking it would
        // not return.
        object->SET_HOLD(-1);
        EXPECT_LT(SECONDS_SINCE(start), PROMPT) << "hold";
        // Queued while held, sent once released.
        ASSERT_TRUE(object->PUT_TEXT("held"));
        // The text was queued during the hold, so the release has to set the send worker going; no
        // further put follows.
        object->SET_HOLD(0);
        if (c.connected) {
            EXPECT_EQ(RECEIVE_EXACTLY(peer, 4, PROMPT), "held");
        }
        IDLE_A_WHILE();
        start = std::chrono::steady_clock::now();
        // Destruction must get both workers out of their wait. In the unconnected row "held" is
        // still queued, and that must not delay it either.
        object.reset();
        EXPECT_LT(SECONDS_SINCE(start), PROMPT) << "destruction";
        TESK_TEST::CLOSE_FD(peer);
    }
}

}  // namespace
