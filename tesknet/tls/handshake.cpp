// The handshake: the caller of the opening drives it, holding outbound.turn so
// that nothing else is sent meanwhile, and sends its records itself; the
// receive cycle (the worker's, or an engine thread's) feeds the session what
// arrives (TLS_OPEN_RECORDS), which makes the session's next records and, at
// the end, its state.
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "tesknet/socket.h"
#include "tesknet/tls/state.h"

namespace TESK {

ERROR_CODE SOCKET::TLS_ARM_CLIENT(const std::string& server_name) {
    SCOPED_LOCK lock(tls_layer.mutex);
    TLS_STATE* state = TLS_READY();
    if (state == nullptr) return ERROR_TLS;
    std::unique_ptr<TLS::SESSION> session(new (std::nothrow) TLS::SESSION());
    const TLS::CLIENT_SETTINGS settings{server_name, state->trust_file, state->verify};
    if (session == nullptr || !session->START_CLIENT(settings)) return ERROR_TLS;
    state->session = std::move(session);
    state->certificate_refused = false;
    state->failure = "the connection ended";
    state->end_returned = false;
    TLS_MIRROR_FLAGS();
    return ERROR_NONE;
}

bool SOCKET::TLS_SERVES() {
    SCOPED_LOCK lock(tls_layer.mutex);
    return tls_layer.state != nullptr && tls_layer.state->server != nullptr;
}

bool SOCKET::TLS_ARM_SERVER(SOCKET& listener_owner) {
    SSL_CTX* context = nullptr;
    {
        SCOPED_LOCK lock(listener_owner.tls_layer.mutex);
        if (listener_owner.tls_layer.state == nullptr ||
            listener_owner.tls_layer.state->server == nullptr)
            return false;
        context = listener_owner.tls_layer.state->server;
        SSL_CTX_up_ref(context);  // SET_TLS_SERVER may replace it meanwhile
    }
    SCOPED_LOCK lock(tls_layer.mutex);
    TLS_STATE* state = TLS_READY();
    std::unique_ptr<TLS::SESSION> session(new (std::nothrow) TLS::SESSION());
    const bool started = state != nullptr && session != nullptr && session->START_SERVER(context);
    SSL_CTX_free(context);
    if (!started) return false;
    state->session = std::move(session);
    state->certificate_refused = false;
    state->failure = "the connection ended";
    state->end_returned = false;
    TLS_MIRROR_FLAGS();
    return true;
}

// Each pass sends what the session made, then looks at its state. The wait
// between passes is the waiting callers' own (AWAIT_NEWS: news comes from
// the receive cycle feeding the session), or a wait for the connection to
// take more when the records did not all go.
ERROR_CODE SOCKET::TLS_HANDSHAKE(double deadline) {
    std::uint32_t news_seen = NEWS();
    for (;;) {
        bool done = false;
        bool failed = true;
        bool refused = false;
        {
            SCOPED_LOCK lock(tls_layer.mutex);
            TLS::SESSION* session =
                tls_layer.state == nullptr ? nullptr : tls_layer.state->session.get();
            // No session: a worker saw the connection end or fail and closed
            // it; why it failed is kept beside the session.
            if (session != nullptr) {
                session->TAKE_RECORDS(tls_layer.state->wire);
                done = session->PROTECTED();
                failed = session->state() != TLS::SESSION::STATE::OPEN;
            }
            refused = tls_layer.state != nullptr && tls_layer.state->certificate_refused;
        }
        CLOSE_COUNT closes_seen = 0;
        const std::int32_t fd = ENTER_HANDLE(channel.send_using, closes_seen);
        if (fd == -1) return refused ? ERROR_TLS_VERIFY : ERROR_TLS;
        // A failed session's alert goes out too, as far as it can.
        const std::int32_t flushed = TLS_FLUSH_WIRE(fd);
        if (flushed == 0 && !failed) PLATFORM::WAIT_WRITABLE(fd, 1);
        LEAVE_HANDLE(channel.send_using);
        {
            // Records sent are pending no more: an engine stops trying the
            // send turn for them.
            SCOPED_LOCK lock(tls_layer.mutex);
            TLS_MIRROR_FLAGS();
        }
        if (failed || flushed == -1) return refused ? ERROR_TLS_VERIFY : ERROR_TLS;
        if (done && flushed == 1) return ERROR_NONE;
        const double left = deadline - PLATFORM::NOW_SECONDS();
        if (left <= 0) {
            SCOPED_LOCK lock(tls_layer.mutex);
            if (tls_layer.state != nullptr) tls_layer.state->failure = "no answer in time";
            return ERROR_TLS;
        }
        if (flushed == 1) AWAIT_NEWS(news_seen, left);
    }
}

}  // namespace TESK
