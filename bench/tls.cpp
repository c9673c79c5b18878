// TLS: unpaced bulk receive and 64-byte round trips against plain blocking
// OpenSSL sessions on the same loopback connections, and paced bulk receive
// against the paced ceiling; for group E, the unpaced bulk receive on an
// engine object beside an object with workers. Every session is TLS 1.3 with OpenSSL's default
// cipher; the certificate is made for the run by the openssl program.
#include "tesknet/version.h"

#if TESKNET_HAS_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/median.h"
#include "bench/rounds.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

// Measures TLS throughput and latency by pairing a tesknet object with a plain OpenSSL session, or
// two of a kind, over loopback. Each run builds a fresh connection, with accepting and connecting
// on separate threads because both handshakes block, then moves a fixed number of bytes or
// messages. A run that falls short yields NaN instead of a rate. The two entry points make a
// certificate first, gather the runs into medians or ranges, add table rows and finally delete the
// certificate's folder. Without TLS in the build, stubs with the same signatures only report that.
constexpr std::int64_t BULK_BYTES = 512 * MIB;
// At 8192 bytes a cycle this takes 3072 cycles, where the 512 MiB of the unpaced runs would take
// 65,536.
constexpr std::int64_t PACED_BYTES = 24 * MIB;
constexpr std::int32_t MESSAGE = 64;
// A run counts only with exactly this many samples. The row's label spells out 5000 as text, so
// change both together.
constexpr int TRIPS = 5000;
// The labels in RUN_TLS say "median of 3" and "of 3 runs" as fixed text, so they must follow this
// number.
constexpr int ROUNDS = 3;
// Group E's rounds: one bulk receive lasts a fraction of a second, so a
// moment of the machine's other work sways a round.
constexpr std::int64_t ENGINE_TLS_BYTES = 256 * MIB;
constexpr int ENGINE_TLS_ROUNDS = 7;

// A plain client connected to 127.0.0.1:port, or -1.
int CONNECT_TO(std::uint16_t port) {
    std::int32_t fd = -1;
    TESK::ADDRESS_RECORD record{};
    return TESK::CONNECT_ADDRESS(fd, record, LOOPBACK, port) == TESK::ERROR_NONE ? fd : -1;
}

// Paths of the certificate files made for one run. An empty folder means that making them failed,
// which callers check before using the other two.
struct CERTIFICATE {
    std::string folder, chain, key;
};

CERTIFICATE MAKE_CERTIFICATE() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tesknet-bench-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    const std::string folder = pattern;
    // The certificate is self-signed, so the same chain.pem serves as the server's chain and as
    // the client's trust. Its name, localhost, is the one the tesknet clients pass when they
    // connect. With -nodes the key is stored without a passphrase, so loading it never stops to
    // ask for one.
    const std::string command =
        "cd " + folder +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout key.pem -out chain.pem -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
    // The shell returns a non-zero status when openssl is not installed as well as when it fails,
    // and both end in the empty result.
    if (std::system(command.c_str()) != 0) return {};
    return {folder, folder + "/chain.pem", folder + "/key.pem"};
}

// A plain blocking session on a connected descriptor.
struct PLAIN_SESSION {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    // A non-null `serving` makes this the server side, a null one the client side. The handshake
    // runs right here and blocks until the other end does its half, so the two ends must be
    // constructed on different threads. A failed handshake leaves `ssl` null, which users check
    // before reading or writing.
    PLAIN_SESSION(int fd, const CERTIFICATE* serving) {
        context = SSL_CTX_new(serving != nullptr ? TLS_server_method() : TLS_client_method());
        if (serving != nullptr) {
            SSL_CTX_use_certificate_chain_file(context, serving->chain.c_str());
            SSL_CTX_use_PrivateKey_file(context, serving->key.c_str(), SSL_FILETYPE_PEM);
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        const int done = serving != nullptr ? SSL_accept(ssl) : SSL_connect(ssl);
        if (done != 1) {
            // OpenSSL's error queue belongs to the thread, so entries left here could be taken for
            // the failure of a later call on it.
            ERR_clear_error();
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    // Both free functions accept null, so a failed handshake needs no special case. SSL_set_fd
    // does not hand over the descriptor, so whoever opened it still has to close it.
    ~PLAIN_SESSION() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    // On a blocking descriptor, without partial writes enabled, SSL_write returns n only after
    // taking all the bytes, so no loop is needed.
    bool WRITE(const void* bytes, int n) { return SSL_write(ssl, bytes, n) == n; }
    // SSL_read may return fewer bytes than asked for, so the loop continues at the offset reached:
    // after 40 of 64 bytes it asks for the remaining 24. The stream's end or an error gives false.
    bool READ_EXACTLY(void* into, int n) {
        for (int got = 0; got < n;) {
            const int r = SSL_read(ssl, static_cast<char*>(into) + got, n - got);
            if (r <= 0) return false;
            got += r;
        }
        return true;
    }
};

// A client and a server session connected to each other over loopback.
struct PLAIN_SESSION_PAIR {
    explicit PLAIN_SESSION_PAIR(const CERTIFICATE& certificate) {
        std::thread accepting([&] {
            server_fd = listener.ACCEPT_ONE();
            if (server_fd >= 0) server = std::make_unique<PLAIN_SESSION>(server_fd, &certificate);
        });
        client_fd = CONNECT_TO(listener.PORT());
        client = std::make_unique<PLAIN_SESSION>(client_fd, nullptr);
        // The other thread writes `server` and `server_fd`, so they may be read only after this
        // join.
        accepting.join();
    }
    ~PLAIN_SESSION_PAIR() {
        // The sessions go before their descriptors. Left to the members' own destructors, they
        // would be freed after the descriptors had been closed.
        server.reset();
        client.reset();
        if (server_fd >= 0) close(server_fd);
        if (client_fd >= 0) close(client_fd);
    }
    bool ready() const {
        return client->ssl != nullptr && server != nullptr && server->ssl != nullptr;
    }
    PLAIN_LISTENER listener;
    std::unique_ptr<PLAIN_SESSION> server, client;
    int server_fd = -1, client_fd = -1;
};

// A tesknet client (`paced` as given, on `engine` or with workers of its own
// when that is null) connected over TLS to a plain blocking server session
// on `server_fd`.
struct OBJECT_WITH_TLS_PEER {
    OBJECT_WITH_TLS_PEER(const CERTIFICATE& certificate, std::int32_t paced,
                         TESK::ENGINE* engine = nullptr)
        : object(OBJECT_ON(engine)) {
        // Pacing and trust are set before the connection is opened, since the handshake happens
        // inside the open call.
        object.SET_PACED(paced);
        object.SET_TLS_TRUST(certificate.chain);
        std::thread accepting([&] {
            const int fd = listener.ACCEPT_ONE();
            if (fd >= 0) peer = std::make_unique<PLAIN_SESSION>(fd, &certificate);
            peer_fd = fd;
        });
        opened = object.OPEN_CLIENT_TLS("localhost", listener.PORT()) == TESK::ERROR_NONE;
        accepting.join();
        // The client's success alone is not enough: the peer must also have been accepted and have
        // finished its own handshake.
        opened = opened && peer != nullptr && peer->ssl != nullptr;
    }
    ~OBJECT_WITH_TLS_PEER() {
        // The object closes while its peer still exists; then the peer's session is freed, and its
        // descriptor last.
        object.CLOSE();
        peer.reset();
        if (peer_fd >= 0) close(peer_fd);
    }
    PLAIN_LISTENER listener;
    TESK::SOCKET object;
    std::unique_ptr<PLAIN_SESSION> peer;
    int peer_fd = -1;
    bool opened = false;
};

// Writes `total` bytes through `session` in 256 KiB records' worth.
void SEND_BULK(PLAIN_SESSION& session, std::int64_t total) {
    std::vector<std::uint8_t> block(256 * 1024, 0x5A);
    // Only whole blocks are sent, so `total` should be a multiple of 256 KiB, or more than `total`
    // goes out. The sizes used here are: 24 MiB is 96 blocks and 512 MiB is 2048.
    for (std::int64_t sent = 0; sent < total; sent += std::ssize(block)) {
        if (!session.WRITE(block.data(), static_cast<int>(block.size()))) return;
    }
}

// MB/s of `total` bytes into a tesknet client (typed GETs of 1 MiB).
double OBJECT_BULK(const CERTIFICATE& certificate, std::int32_t paced, std::int64_t total,
                   TESK::ENGINE* engine = nullptr) {
    OBJECT_WITH_TLS_PEER pair(certificate, paced, engine);
    if (!pair.opened) return NAN;
    // The sender needs its own thread: the socket buffers hold far less than `total`, so it blocks
    // until the receiver below drains them.
    std::thread sender([&] { SEND_BULK(*pair.peer, total); });
    std::vector<std::uint8_t> piece(MIB);
    WARM_UP();
    const double start = NOW();
    const std::int64_t got = GET_IN_PIECES(pair.object, total, piece, 0);
    const double seconds = NOW() - start;
    sender.join();
    // MB are decimal while sizes are binary: 512 MiB is 536,870,912 bytes, so half a second gives
    // about 1074 MB/s. A short count gives NaN, so a broken run cannot pass as a fast one.
    return got == total ? total / seconds / 1e6 : NAN;
}

// MB/s of `total` bytes read by a plain blocking SSL_read loop.
double PLAIN_BULK(const CERTIFICATE& certificate, std::int64_t total) {
    PLAIN_SESSION_PAIR pair(certificate);
    PLAIN_SESSION& client = *pair.client;
    double rate = NAN;
    if (pair.ready()) {
        PLAIN_SESSION* server = pair.server.get();
        std::thread sender([&] { SEND_BULK(*server, total); });
        std::vector<std::uint8_t> piece(MIB);
        WARM_UP();
        const double start = NOW();
        std::int64_t got = 0;
        while (got < total) {
            // One call returns at most one record's payload, 16 KiB in TLS 1.3, so 512 MiB takes
            // at least 32,768 calls. Each overwrites the start of the buffer, as only the count
            // matters.
            const int r = SSL_read(client.ssl, piece.data(), static_cast<int>(piece.size()));
            if (r <= 0) break;
            got += r;
        }
        rate = got == total ? total / (NOW() - start) / 1e6 : NAN;
        sender.join();
    }
    return rate;
}

// Median microseconds of a 64-byte round trip between two unpaced tesknet
// objects over TLS.
double OBJECT_ROUND_TRIP(const CERTIFICATE& certificate) {
    TESK::SOCKET listener, server, client;
    listener.SET_TLS_SERVER(certificate.chain, certificate.key);
    listener.OPEN_SERVER(LOOPBACK, 0, 1);
    server.SET_PACED(0);
    client.SET_PACED(0);
    client.SET_TLS_TRUST(certificate.chain);
    std::thread accepting([&] { server.ACCEPT_FROM(listener, 10.0); });
    const bool opened = client.OPEN_CLIENT_TLS(
                            "localhost", TESK::RECORD_PORT(listener.ADDRESS())) == TESK::ERROR_NONE;
    accepting.join();
    // The result of ACCEPT_FROM is not kept, so the server's side is judged by whether it now
    // holds a TLS connection.
    if (!opened || server.IS_TLS() == 0) return NAN;
    std::thread echo([&] {
        std::uint8_t message[MESSAGE];
        for (int i = 0; i < TRIPS; ++i) {
            std::int32_t elems = MESSAGE;
            if (server.GET(message, elems, 0, 0) != MESSAGE) return;
            server.PUT(message, elems, 0);
        }
    });
    std::uint8_t message[MESSAGE] = {};
    std::vector<double> seconds;
    for (int i = 0; i < TRIPS; ++i) {
        const double start = NOW();
        std::int32_t elems = MESSAGE;
        client.PUT(message, elems, 0);
        // Leaving early makes the sample count fall short of TRIPS, which turns the result into
        // NaN below.
        if (client.GET(message, elems, 0, 0) != MESSAGE) break;
        seconds.push_back(NOW() - start);
    }
    // Closing comes before the join: if the loop above left early, the echo thread may still wait
    // in GET, and the end of the stream lets it return.
    client.CLOSE();
    echo.join();
    // Samples are in seconds, so a median of 0.000042 is reported as 42.
    return seconds.size() == TRIPS ? MEDIAN(seconds) * 1e6 : NAN;
}

// The same between two plain blocking sessions.
double PLAIN_ROUND_TRIP(const CERTIFICATE& certificate) {
    PLAIN_SESSION_PAIR pair(certificate);
    PLAIN_SESSION& client = *pair.client;
    std::vector<double> seconds;
    if (pair.ready()) {
        PLAIN_SESSION* server = pair.server.get();
        std::thread echo([&] {
            char message[MESSAGE];
            for (int i = 0; i < TRIPS; ++i) {
                if (!server->READ_EXACTLY(message, MESSAGE) || !server->WRITE(message, MESSAGE)) {
                    return;
                }
            }
        });
        char message[MESSAGE] = {};
        for (int i = 0; i < TRIPS; ++i) {
            const double start = NOW();
            if (!client.WRITE(message, MESSAGE) || !client.READ_EXACTLY(message, MESSAGE)) break;
            seconds.push_back(NOW() - start);
        }
        echo.join();
    }
    return seconds.size() == TRIPS ? MEDIAN(seconds) * 1e6 : NAN;
}

}  // namespace

void RUN_ENGINE_TLS(TABLE& table) {
    const CERTIFICATE certificate = MAKE_CERTIFICATE();
    if (certificate.folder.empty()) {
        PROGRESS("engine: no certificate for TLS (is openssl there?)");
        return;
    }
    // One engine serves all rounds and outlives the objects put on it, since each of them is gone
    // when its OBJECT_BULK returns.
    TESK::ENGINE engine;
    std::vector<double> engine_rate, worker_rate;
    for (int round = 0; round < ENGINE_TLS_ROUNDS; ++round) {
        EACH_IN_TURN(round, 2, [&](int i) {
            // A failed run still adds its NaN, so a failure is not silently dropped from the
            // series.
            if (i == 0)
                engine_rate.push_back(OBJECT_BULK(certificate, 0, ENGINE_TLS_BYTES, &engine));
            if (i == 1) worker_rate.push_back(OBJECT_BULK(certificate, 0, ENGINE_TLS_BYTES));
        });
    }
    table.ADD({"E",
               "TLS bulk receive on one engine object, unpaced, 256 MiB, typed GET of 1 MiB "
               "(MB/s, " +
                   std::to_string(ENGINE_TLS_ROUNDS) + " rounds)",
               WITH_RANGE("%.0f", SPREAD_OF(engine_rate)),
               "an object with workers of its own, unpaced: " +
                   WITH_RANGE("%.0f", SPREAD_OF(worker_rate)),
               "against workers " + RATIO_WITH_RANGE(RATIO_SPREAD(engine_rate, worker_rate))});
    std::filesystem::remove_all(certificate.folder);
}

void RUN_TLS(TABLE& table, const CONTEXT& context) {
    const CERTIFICATE certificate = MAKE_CERTIFICATE();
    if (certificate.folder.empty()) {
        PROGRESS("tls: no certificate (is openssl there?)");
        return;
    }
    PROGRESS("tls: bulk receive, unpaced and plain");
    std::vector<double> object, plain;
    // Both kinds run within each round, so a slow spell of the machine is less likely to fall on
    // one of them alone.
    for (int round = 0; round < ROUNDS; ++round) {
        object.push_back(OBJECT_BULK(certificate, 0, BULK_BYTES));
        plain.push_back(PLAIN_BULK(certificate, BULK_BYTES));
    }
    // Higher is better here: medians of 900 and 1200 MB/s give 0.75, which meets the 0.7 target.
    const double bulk = MEDIAN(object) / MEDIAN(plain);
    table.ADD({"8 TLS", "unpaced TLS bulk receive, 512 MiB, typed GET of 1 MiB (MB/s, median of 3)",
               FORMAT("%.0f", MEDIAN(object)),
               FORMAT("blocking SSL_read loop: %.0f", MEDIAN(plain)), RATIO(bulk)});
    table.AT_LEAST("TLS bulk receive unpaced >= 0.7x SSL_read loop", bulk, 0.7);

    PROGRESS("tls: 64-byte round trips");
    std::vector<double> object_trip, plain_trip;
    for (int round = 0; round < ROUNDS; ++round) {
        object_trip.push_back(OBJECT_ROUND_TRIP(certificate));
        plain_trip.push_back(PLAIN_ROUND_TRIP(certificate));
    }
    // These are times, so lower is better: 90 us against 40 us gives 2.25, within the limit of 3.
    const double trip = MEDIAN(object_trip) / MEDIAN(plain_trip);
    table.ADD({"8 TLS", "64-byte round trip over TLS, unpaced pair (us, median of 5000, of 3 runs)",
               FORMAT("%.1f", MEDIAN(object_trip)),
               FORMAT("blocking SSL pair: %.1f", MEDIAN(plain_trip)), RATIO(trip)});
    table.BELOW("TLS round trip unpaced <= 3x blocking SSL pair", trip, 3.0, "x");

    PROGRESS("tls: paced bulk receive");
    // -1 selects paced mode, where the unpaced runs pass 0. This is a single run, and its row has
    // no target.
    const double paced = OBJECT_BULK(certificate, -1, PACED_BYTES);
    // Bytes per cycle over the cycle's length in seconds: a 2 ms cycle would give 8192 / 0.002 /
    // 1e6 = 4.096 MB/s.
    const double ceiling = 8192 / (context.cycle_ms / 1000.0) / 1e6;
    table.ADD({"8 TLS", "paced TLS bulk receive, 24 MiB (MB/s)", FORMAT("%.2f", paced),
               FORMAT("paced ceiling, 8192 B a %.3f ms cycle: %.2f", context.cycle_ms, ceiling),
               RATIO(paced / ceiling)});
    // The folder holds the private key as well, and the last connection that needs it is over.
    std::filesystem::remove_all(certificate.folder);
}

}  // namespace BENCH
#else
#include "bench/sections.h"

namespace BENCH {

// Keeps the signature of the real function, so callers need no condition of their own; the table
// gets no TLS rows.
void RUN_TLS(TABLE&, const CONTEXT&) {
    PROGRESS("tls: not built in");
}

void RUN_ENGINE_TLS(TABLE&) {
    PROGRESS("engine: TLS not built in");
}

}  // namespace BENCH
#endif
