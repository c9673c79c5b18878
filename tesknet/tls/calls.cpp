// The TLS calls of SOCKET: openings that end in a handshake, the upgrade of
// an open connection, and the settings.
#include <cmath>
#include <mutex>

#include "tesknet/socket.h"
#include "tesknet/tls/state.h"

namespace TESK {
namespace {

// A time-out of 0 (or below) waits without limit.
double ENDS_AT(double start, double timeout_seconds) {
    // With INFINITY the time left also stays infinite, so the `left <= 0` tests in the waiting
    // loops never end the wait.
    return timeout_seconds > 0 ? start + timeout_seconds : INFINITY;
}

}  // namespace

// One time-out covers both stages, since the deadline counts from before the connect: with 10
// seconds allowed and 3 spent connecting, the handshake has 7 left.
ERROR_CODE SOCKET::OPEN_CLIENT_TLS(const std::string& host, std::uint16_t port) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_CONNECT);
    const double timeout = channel.connect_timeout.load();
    const double start = PLATFORM::NOW_SECONDS();
    const OPENING tried{"connecting to", 0, port, &host};
    std::int32_t fresh = -1;
    const ERROR_CODE connected = CONNECT_BY_NAME(fresh, host, port, timeout);
    if (connected != ERROR_NONE) {
        return STORE_OPENED(connected, fresh, handle, ERROR_CONNECT, 0, tried);
    }
    // Taken before the handle is stored, so no put can send in the clear ahead of the handshake.
    std::lock_guard<std::mutex> turn(outbound.turn);
    // The session must exist before the handle is stored: TLS_OPEN_RECORDS answers -1 for bytes
    // that arrive without one.
    if (TLS_ARM_CLIENT(HOST_PART(host)) != ERROR_NONE) {
        // Not stored in `handle` yet, so it has to be closed here.
        CLOSE_HANDLE(fresh);
        NOTE_TLS_FAILURE();
        return ERROR_TLS;
    }
    const CLOSE_COUNT closes = channel.closes_made.load();
    const ERROR_CODE stored = STORE_OPENED(ERROR_NONE, fresh, handle, ERROR_CONNECT, 0, tried);
    if (stored != ERROR_NONE) {
        TLS_FORGET();
        return stored;
    }
    const ERROR_CODE result = TLS_HANDSHAKE(ENDS_AT(start, timeout));
    if (result != ERROR_NONE) {
        DROP_CONNECTION(closes, fresh);
        NOTE_TLS_FAILURE();
    }
    return result;
}

// Puts wait meanwhile (outbound.put_mutex), so that what was queued before the call
// is exactly what goes out in the clear.
ERROR_CODE SOCKET::START_TLS_CLIENT(const std::string& server_name) {
    // Needs an open stream without a session; arming alone already makes the flags nonzero.
    if (handle.load() == -1 || kind.load() != 0 || tls_layer.flags.load() != 0) return ERROR_TLS;
    const double deadline = ENDS_AT(PLATFORM::NOW_SECONDS(), channel.connect_timeout.load());
    SCOPED_LOCK put(outbound.put_mutex);
    std::uint32_t news_seen = NEWS();
    // The turn is not held during this wait, because the worker needs it to send the queue.
    while (SEND_PENDING()) {
        const double left = deadline - PLATFORM::NOW_SECONDS();
        if (handle.load() == -1 || hold_state.load() == -1 || left <= 0) return ERROR_TLS;
        AWAIT_NEWS(news_seen, left);
    }
    std::lock_guard<std::mutex> turn(outbound.turn);
    const CLOSE_COUNT closes = channel.closes_made.load();
    // Read again, as the connection may have closed during the wait.
    const std::int32_t fd = handle.load();
    if (fd == -1 || TLS_ARM_CLIENT(server_name) != ERROR_NONE) return ERROR_TLS;
    const ERROR_CODE result = TLS_HANDSHAKE(deadline);
    if (result != ERROR_NONE) {
        DROP_CONNECTION(closes, fd);
        NOTE_TLS_FAILURE();
    }
    return result;
}

// Two empty names store a null context, after which TLS_SERVES answers false. The new context is
// built before the lock is taken, and a failure keeps the old one.
ERROR_CODE SOCKET::SET_TLS_SERVER(const std::string& certificate_chain_file,
                                  const std::string& private_key_file) {
    SSL_CTX* context = nullptr;
    if (!certificate_chain_file.empty() || !private_key_file.empty()) {
        context = TLS::NEW_SERVER_CONTEXT(certificate_chain_file, private_key_file);
        if (context == nullptr) return ERROR_TLS;
    }
    SCOPED_LOCK lock(tls_layer.mutex);
    TLS_STATE* state = TLS_READY();
    if (state == nullptr) {
        SSL_CTX_free(context);
        return ERROR_TLS;
    }
    // Gives up this reference only; TLS_ARM_SERVER takes its own under the same mutex before using
    // the context.
    SSL_CTX_free(state->server);
    state->server = context;
    return ERROR_NONE;
}

// ERROR_DETAIL's text for the last failed handshake or session.
void SOCKET::NOTE_TLS_FAILURE() {
    std::string text;
    {
        SCOPED_LOCK lock(tls_layer.mutex);
        text = tls_layer.state == nullptr || tls_layer.state->failure.empty()
                   ? "TLS: no session could be made"
                   : "TLS handshake failed: " + tls_layer.state->failure;
    }
    NOTE_DETAIL(&text, ENDING{END_CAUSE::NONE, 0});
}

// Read when TLS_ARM_CLIENT starts a session, so a change counts from the next handshake.
void SOCKET::SET_TLS_TRUST(const std::string& ca_file) {
    SCOPED_LOCK lock(tls_layer.mutex);
    if (TLS_STATE* state = TLS_READY()) state->trust_file = ca_file;
}

// Takes -1 for on and 0 for off; any other value, such as 1, leaves the setting unchanged.
void SOCKET::SET_TLS_VERIFY(std::int32_t verify) {
    if (verify != -1 && verify != 0) return;
    SCOPED_LOCK lock(tls_layer.mutex);
    if (TLS_STATE* state = TLS_READY()) state->verify = verify != 0;
}

// Answers -1 for yes and 0 for no; a session still in its handshake is armed but not protected,
// and gives 0.
std::int32_t SOCKET::IS_TLS() {
    return (tls_layer.flags.load() & TLS_PROTECTED) != 0 && handle.load() != -1 ? -1 : 0;
}

// Empty until the handshake is done, when TLS_OPEN_RECORDS stores the text.
std::string SOCKET::TLS_TEXT() {
    SCOPED_LOCK lock(tls_layer.mutex);
    if (tls_layer.state == nullptr || (tls_layer.flags.load() & TLS_PROTECTED) == 0) return {};
    return tls_layer.state->text;
}

}  // namespace TESK
