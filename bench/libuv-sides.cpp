// The engine group's workloads on libuv, the way a libuv program is written:
// one loop, callbacks, one thread running it; a read buffer is allocated only
// when bytes arrive. Built only where pkg-config found libuv
// (TESKNET_BENCH_LIBUV); otherwise every function fails.
#include <cmath>

#include "bench/contenders.h"
#include "bench/sections.h"

#ifdef TESKNET_BENCH_LIBUV
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#endif

namespace BENCH {

#ifndef TESKNET_BENCH_LIBUV
const bool LIBUV_BUILT = false;
int LIBUV_IDLE_SERVER(int, const LISTENING& listening) {
    listening(0);
    return 0;
}
int LIBUV_IDLE_CLIENTS(int, std::uint16_t) {
    return 0;
}
double LIBUV_CHURN(int) {
    return NAN;
}
#else
const bool LIBUV_BUILT = true;

namespace {

void ALLOCATE(uv_handle_t*, std::size_t suggested, uv_buf_t* buffer) {
    buffer->base = static_cast<char*>(std::malloc(suggested));
    buffer->len = buffer->base != nullptr ? suggested : 0;
}

void DISCARD(uv_stream_t*, ssize_t, const uv_buf_t* buffer) {
    std::free(buffer->base);
}

// An idle connection waits for bytes, as a server's would.
void WAIT_FOR_BYTES(uv_tcp_t& handle) {
    uv_read_start(reinterpret_cast<uv_stream_t*>(&handle), ALLOCATE, DISCARD);
}

// A loop with its connections that lives until the process ends, run by a
// thread of its own. `held` counts the connections made, `failed` those
// that could not be.
struct HELD {
    uv_loop_t loop;
    uv_tcp_t listener;
    std::deque<uv_tcp_t> connections;
    std::atomic<int> held{0};
    std::atomic<int> failed{0};
    int wanted = 0;
    int started = 0;
    sockaddr_in peer{};

    HELD() { uv_loop_init(&loop); }
    void RUN() {
        std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); }).detach();
    }
    // Until `wanted` are held, one failed, or nothing changed for a while.
    int WAIT_UNTIL_MADE() {
        int seen = -1;
        double last_change = NOW();
        while (held.load() < wanted && failed.load() == 0 &&
               NOW() - last_change < ACCEPT_GIVE_UP_SECONDS) {
            if (held.load() != seen) {
                seen = held.load();
                last_change = NOW();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return held.load();
    }

    static void ACCEPTED(uv_stream_t* listener, int status) {
        HELD& self = *static_cast<HELD*>(listener->data);
        if (status < 0) return;
        uv_tcp_t& connection = self.connections.emplace_back();
        uv_tcp_init(&self.loop, &connection);
        if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&connection)) != 0) return;
        WAIT_FOR_BYTES(connection);
        self.held.fetch_add(1);
    }

    // Connects the next client; a few are under way at once.
    void CONNECT_NEXT() {
        if (started == wanted) return;
        ++started;
        uv_tcp_t& connection = connections.emplace_back();
        uv_tcp_init(&loop, &connection);
        auto* request = new uv_connect_t;
        request->data = this;
        uv_tcp_connect(request, &connection, reinterpret_cast<const sockaddr*>(&peer), CONNECTED);
    }
    static void CONNECTED(uv_connect_t* request, int status) {
        HELD& self = *static_cast<HELD*>(request->data);
        uv_tcp_t& connection = *reinterpret_cast<uv_tcp_t*>(request->handle);
        delete request;
        if (status < 0) {
            self.failed.fetch_add(1);
            return;
        }
        WAIT_FOR_BYTES(connection);
        self.held.fetch_add(1);
        self.CONNECT_NEXT();
    }
};

constexpr int CONNECTS_UNDER_WAY = 64;

}  // namespace

int LIBUV_IDLE_SERVER(int pairs, const LISTENING& listening) {
    HELD* held = new HELD;  // never freed: the process ends with it
    held->wanted = pairs;
    sockaddr_in local{};
    uv_ip4_addr("127.0.0.1", 0, &local);
    uv_tcp_init(&held->loop, &held->listener);
    held->listener.data = held;
    sockaddr_in bound{};
    int length = sizeof(bound);
    if (uv_tcp_bind(&held->listener, reinterpret_cast<const sockaddr*>(&local), 0) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&held->listener), 1024, HELD::ACCEPTED) != 0 ||
        uv_tcp_getsockname(&held->listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        listening(0);
        return 0;
    }
    listening(ntohs(bound.sin_port));
    held->RUN();
    return held->WAIT_UNTIL_MADE();
}

int LIBUV_IDLE_CLIENTS(int pairs, std::uint16_t port) {
    HELD* held = new HELD;  // never freed: the process ends with it
    held->wanted = pairs;
    uv_ip4_addr("127.0.0.1", port, &held->peer);
    for (int i = 0; i < CONNECTS_UNDER_WAY; ++i) held->CONNECT_NEXT();
    held->RUN();
    return held->WAIT_UNTIL_MADE();
}

namespace {

// One connection after another: connect, write 64 bytes, close.
struct CHURN {
    uv_loop_t loop;
    uv_tcp_t connection;
    uv_connect_t connecting;
    uv_write_t writing;
    sockaddr_in peer{};
    std::string bytes = std::string(64, 'c');
    int count = 0;
    int done = 0;

    void NEXT() {
        uv_tcp_init(&loop, &connection);
        connection.data = this;
        connecting.data = this;
        uv_tcp_connect(&connecting, &connection, reinterpret_cast<const sockaddr*>(&peer),
                       CONNECTED);
    }
    static void CONNECTED(uv_connect_t* request, int status) {
        CHURN& self = *static_cast<CHURN*>(request->data);
        if (status < 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(&self.connection), nullptr);
            return;
        }
        uv_buf_t buffer = uv_buf_init(self.bytes.data(), 64);
        self.writing.data = &self;
        uv_write(&self.writing, reinterpret_cast<uv_stream_t*>(&self.connection), &buffer, 1,
                 WRITTEN);
    }
    static void WRITTEN(uv_write_t* request, int) {
        CHURN& self = *static_cast<CHURN*>(request->data);
        uv_close(reinterpret_cast<uv_handle_t*>(&self.connection), CLOSED);
    }
    static void CLOSED(uv_handle_t* handle) {
        CHURN& self = *static_cast<CHURN*>(handle->data);
        if (++self.done < self.count) self.NEXT();
    }
};

}  // namespace

double LIBUV_CHURN(int count) {
    PLAIN_LISTENER listener;
    std::thread server = CHURN_SERVER(listener, count);
    CHURN churn;
    churn.count = count;
    uv_loop_init(&churn.loop);
    uv_ip4_addr("127.0.0.1", listener.PORT(), &churn.peer);
    const double start = NOW();
    churn.NEXT();
    uv_run(&churn.loop, UV_RUN_DEFAULT);
    const double seconds = NOW() - start;
    uv_loop_close(&churn.loop);
    server.join();
    return churn.done == count ? count / seconds : NAN;
}
#endif

}  // namespace BENCH
