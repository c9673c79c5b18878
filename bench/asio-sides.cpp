// The engine group's workloads on asio (standalone, header-only), the way an
// asio program is written: one io_context, asynchronous operations, one
// thread running it. Built only where the asio header was found
// (TESKNET_BENCH_ASIO); otherwise every function fails.
#include <cmath>

#include "bench/contenders.h"
#include "bench/sections.h"

#ifdef TESKNET_BENCH_ASIO
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>
#endif

namespace BENCH {

#ifndef TESKNET_BENCH_ASIO
const bool ASIO_BUILT = false;
int ASIO_IDLE_SERVER(int, const LISTENING& listening) {
    // Port 0 is also what the asio build reports when it cannot listen, so a caller waiting for
    // the port gets an answer here too.
    listening(0);
    return 0;
}
int ASIO_IDLE_CLIENTS(int, std::uint16_t) {
    return 0;
}
double ASIO_BUSY_SECONDS(int) {
    return NAN;
}
double ASIO_CHURN(int) {
    return NAN;
}
#else
const bool ASIO_BUILT = true;

namespace {

using asio::ip::tcp;

tcp::endpoint LOOPBACK_ENDPOINT(std::uint16_t port) {
    return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// A context with its sockets that lives until the process ends, run by one
// thread once the sockets are made.
struct HELD {
    asio::io_context context;
    // Without this guard run() would return once no operation was pending, and the thread of a
    // side holding no sockets would end.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    tcp::acceptor acceptor{context};
    // A deque, because adding or removing at its end leaves references to the other sockets valid,
    // and pending accepts keep such references.
    std::deque<tcp::socket> sockets;
    std::atomic<int> accepted{0};
    int wanted = 0;

    // An idle socket waits to become readable, as a server's would.
    static void WAIT_FOR_BYTES(tcp::socket& socket) {
        socket.async_wait(tcp::socket::wait_read, [](const asio::error_code&) {});
    }
    // Accepts form a chain: each handler counts its connection and posts the next accept. The
    // socket enters the deque before anyone connects, so the server counts with accepted and not
    // with sockets.size(). An error ends the chain.
    void ACCEPT_NEXT() {
        tcp::socket& socket = sockets.emplace_back(context);
        acceptor.async_accept(socket, [this, &socket](const asio::error_code& error) {
            if (error) return;
            WAIT_FOR_BYTES(socket);
            // fetch_add gives the count before this connection: with wanted at 3 the third handler
            // gets 2, 2 + 1 < 3 is false, and no fourth accept is posted.
            if (accepted.fetch_add(1) + 1 < wanted) ACCEPT_NEXT();
        });
    }
    // Nobody joins this thread and it keeps using the object, so a HELD must not be destroyed once
    // it runs.
    void RUN() {
        std::thread([this] { context.run(); }).detach();
    }
};

}  // namespace

int ASIO_IDLE_SERVER(int pairs, const LISTENING& listening) {
    HELD* held = new HELD;  // never freed: the process ends with it
    asio::error_code error;
    held->acceptor.open(tcp::v4(), error);
    if (!error) held->acceptor.bind(LOOPBACK_ENDPOINT(0), error);
    if (!error) held->acceptor.listen(1024, error);
    if (error) {
        listening(0);
        return 0;
    }
    listening(held->acceptor.local_endpoint().port());
    held->wanted = pairs;
    // wanted is a plain int, so it is set before the thread starts. From RUN() on, only the loop
    // thread adds sockets, and this thread reads just the atomic count.
    held->ACCEPT_NEXT();
    held->RUN();
    // Until every one came, or none for a while.
    int seen = -1;
    double last_change = NOW();
    while (held->accepted.load() < pairs && NOW() - last_change < ACCEPT_GIVE_UP_SECONDS) {
        if (held->accepted.load() != seen) {
            seen = held->accepted.load();
            last_change = NOW();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held->accepted.load();
}

int ASIO_IDLE_CLIENTS(int pairs, std::uint16_t port) {
    HELD* held = new HELD;  // never freed: the process ends with it
    for (int i = 0; i < pairs; ++i) {
        tcp::socket& socket = held->sockets.emplace_back(held->context);
        asio::error_code error;
        socket.connect(LOOPBACK_ENDPOINT(port), error);
        if (error) {
            // Dropped so that the size returned below counts connected sockets only; no wait was
            // started on it yet.
            held->sockets.pop_back();
            break;
        }
        HELD::WAIT_FOR_BYTES(socket);
    }
    held->RUN();
    return static_cast<int>(held->sockets.size());
}

double ASIO_BUSY_SECONDS(int pairs) {
    asio::io_context context;
    tcp::acceptor acceptor(context, LOOPBACK_ENDPOINT(0));
    const tcp::endpoint server = acceptor.local_endpoint();
    std::deque<tcp::socket> sockets;
    for (int i = 0; i < pairs; ++i) {
        asio::error_code error;
        // The listening backlog completes the connect, so one thread can connect first and accept
        // afterwards.
        sockets.emplace_back(context).connect(server, error);
        if (!error) acceptor.accept(sockets.emplace_back(context), error);
        if (error) return NAN;
    }
    struct READER {
        tcp::socket* socket;
        std::vector<char> buffer = std::vector<char>(BUSY_PIECE);
        std::int64_t left = BUSY_BYTES;
    };
    std::deque<READER> readers;
    for (tcp::socket& socket : sockets) readers.push_back({&socket});
    const std::vector<char> source(BUSY_BYTES, 'b');
    int written = 0;
    int read = 0;
    // A std::function, so that the completion handler can start the next read through it. A read
    // takes at most 64 KiB, so a socket's 1 MiB needs at least 16 of them. An error ends the chain
    // uncounted, and the totals then give NaN.
    std::function<void(READER&)> read_next = [&](READER& reader) {
        reader.socket->async_read_some(asio::buffer(reader.buffer),
                                       [&](const asio::error_code& error, std::size_t bytes) {
                                           if (error) return;
                                           reader.left -= static_cast<std::int64_t>(bytes);
                                           if (reader.left > 0) {
                                               read_next(reader);
                                           } else {
                                               ++read;
                                           }
                                       });
    };
    const double start = NOW();
    for (READER& reader : readers) {
        asio::async_write(*reader.socket, asio::buffer(source),
                          [&](const asio::error_code& error, std::size_t) {
                              if (!error) ++written;
                          });
        read_next(reader);
    }
    // With no work guard here, run() returns once every write and read chain has ended, finished
    // or failed.
    context.run();
    const double seconds = NOW() - start;
    const int all = 2 * pairs;
    return written == all && read == all ? seconds : NAN;
}

double ASIO_CHURN(int count) {
    PLAIN_LISTENER listener;
    std::thread server = CHURN_SERVER(listener, count);
    asio::io_context context;
    const tcp::endpoint peer = LOOPBACK_ENDPOINT(listener.PORT());
    const std::string bytes(64, 'c');
    std::optional<tcp::socket> socket;
    int done = 0;
    // One round is connect, write, close; the write's handler then starts the next. async_connect
    // returns at once, so rounds do not nest on the stack.
    std::function<void()> next = [&] {
        socket.emplace(context);
        socket->async_connect(peer, [&](const asio::error_code& error) {
            if (error) return;
            asio::async_write(*socket, asio::buffer(bytes),
                              [&](const asio::error_code& failed, std::size_t) {
                                  if (failed) return;
                                  socket->close();
                                  if (++done < count) next();
                              });
        });
    };
    const double start = NOW();
    next();
    context.run();
    const double seconds = NOW() - start;
    // After a failed write the socket may still be open; the server thread would go on reading
    // from it and join() would not return.
    socket.reset();
    server.join();
    return done == count ? count / seconds : NAN;
}
#endif

}  // namespace BENCH
