// The TLS layer behind the stream hooks (stream-io.cpp): what the receive
// cycle's ciphertext becomes, what the send cycle's plaintext becomes, and
// the session's end with its connection. The session is used under
// tls_layer.mutex only, and no platform call is made holding it
// (handle-protocol.cpp, rule 11).
#include <algorithm>
#include <mutex>
#include <new>

#include "tesknet/socket.h"
#include "tesknet/tls/state.h"

namespace TESK {
namespace {

// Plaintext sealed at one go: four full records.
constexpr std::int32_t SEAL_BYTES = 64 * 1024;

}  // namespace

TLS_STATE* SOCKET::TLS_READY() {
    if (tls_layer.state == nullptr) tls_layer.state = new (std::nothrow) TLS_STATE();
    return tls_layer.state;
}

void SOCKET::TLS_MIRROR_FLAGS() {
    TLS::SESSION* session = tls_layer.state == nullptr ? nullptr : tls_layer.state->session.get();
    if (session == nullptr) {
        tls_layer.flags.store(0);
        return;
    }
    std::uint32_t flags = TLS_ARMED;
    const bool end_waiting =
        session->state() != TLS::SESSION::STATE::OPEN && !tls_layer.state->end_returned;
    if (session->MAY_HOLD_PLAINTEXT() || end_waiting) flags |= TLS_HELD_BYTES;
    if (session->HAS_RECORDS() || tls_layer.state->wire_unsent.load()) flags |= TLS_RECORDS;
    if (session->PROTECTED()) flags |= TLS_PROTECTED;
    tls_layer.flags.store(flags);
}

namespace {

// What a cycle gets when the session has no plaintext for it: the end once
// (0 for the peer's close notification, -1 for a failure), or WOULD_BLOCK.
std::int32_t END_OR_NOTHING(TLS_STATE& state) {
    switch (state.session->state()) {
        case TLS::SESSION::STATE::OPEN:
            return PLATFORM::WOULD_BLOCK;
        case TLS::SESSION::STATE::ENDED:
            state.end_returned = true;
            return 0;
        case TLS::SESSION::STATE::FAILED:
            break;
    }
    state.end_returned = true;
    return -1;
}

}  // namespace

std::int32_t SOCKET::TLS_TAKE_HELD(std::uint8_t* into, std::int32_t room) {
    SCOPED_LOCK lock(tls_layer.mutex);
    if (tls_layer.state == nullptr || tls_layer.state->session == nullptr)
        return PLATFORM::WOULD_BLOCK;
    std::int32_t n = tls_layer.state->session->TAKE_PLAINTEXT(into, room);
    if (n == 0) n = END_OR_NOTHING(*tls_layer.state);
    TLS_MIRROR_FLAGS();
    return n;
}

// The ciphertext is copied into the session first, so the plaintext can take
// its place. Records the session makes on its own (an alert, a key update's
// answer, the handshake's next flight) wake the sender; a change of the
// handshake's state is news for the caller waiting in TLS_HANDSHAKE.
std::int32_t SOCKET::TLS_OPEN_RECORDS(std::uint8_t* bytes, std::int32_t n, std::int32_t room) {
    std::int32_t result = -1;
    bool records = false;
    bool news_made = false;
    {
        SCOPED_LOCK lock(tls_layer.mutex);
        TLS::SESSION* session =
            tls_layer.state == nullptr ? nullptr : tls_layer.state->session.get();
        if (session == nullptr) return -1;
        const bool was_protected = session->PROTECTED();
        if (session->FEED(bytes, n)) {
            result = session->TAKE_PLAINTEXT(bytes, room);
            if (result == 0) result = END_OR_NOTHING(*tls_layer.state);
        } else {
            tls_layer.state->end_returned = true;
        }
        if (!was_protected) {
            if (session->PROTECTED()) tls_layer.state->text = session->TEXT();
            tls_layer.state->certificate_refused = session->CERTIFICATE_REFUSED();
            if (session->state() != TLS::SESSION::STATE::OPEN)
                tls_layer.state->failure = session->FAILURE();
            news_made = true;
        }
        records = session->HAS_RECORDS();
        TLS_MIRROR_FLAGS();
    }
    if (records) WAKE_WORKERS();
    if (news_made) ANNOUNCE_NEWS();
    return result;
}

// Records that went count as progress even when the connection took only
// part of them: a draining close lingers from the last bytes that went, and
// an engine watches a connection that took bytes for writing rather than
// trying it again later.
std::int32_t SOCKET::TLS_FLUSH_WIRE(std::int32_t fd) {
    std::vector<std::uint8_t>& wire = tls_layer.state->wire;
    const std::size_t sent_before = tls_layer.state->wire_sent;
    std::int32_t result = 1;
    while (tls_layer.state->wire_sent < wire.size()) {
        const std::int32_t sent =
            PLATFORM::SEND(fd, wire.data() + tls_layer.state->wire_sent,
                           static_cast<std::int32_t>(std::min<std::size_t>(
                               wire.size() - tls_layer.state->wire_sent, SEND_SLICE_BYTES)));
        if (sent <= 0) {
            result = sent == PLATFORM::WOULD_BLOCK ? 0 : -1;
            break;
        }
        tls_layer.state->wire_sent += static_cast<std::size_t>(sent);
    }
    if (tls_layer.state->wire_sent != sent_before) outbound.progress.fetch_add(1);
    if (result == 1) {
        wire.clear();
        tls_layer.state->wire_sent = 0;
    }
    tls_layer.state->wire_unsent.store(result != 1);
    return result;
}

// Records waiting from before go first; new plaintext is sealed only once
// they are all on the wire, so the records held back stay within one seal.
std::int32_t SOCKET::TLS_SEND(std::int32_t fd, const std::uint8_t* from, std::int32_t len) {
    {
        SCOPED_LOCK lock(tls_layer.mutex);
        if (tls_layer.state == nullptr || tls_layer.state->session == nullptr) return -1;
        tls_layer.state->session->TAKE_RECORDS(tls_layer.state->wire);
    }
    std::int32_t flushed = TLS_FLUSH_WIRE(fd);
    std::int32_t taken = 0;
    if (flushed == 1 && len > 0) {
        SCOPED_LOCK lock(tls_layer.mutex);
        taken = tls_layer.state->session->SEAL(from, std::min(len, SEAL_BYTES));
        tls_layer.state->session->TAKE_RECORDS(tls_layer.state->wire);
    }
    if (taken >= 0 && flushed == 1) flushed = TLS_FLUSH_WIRE(fd);
    {
        SCOPED_LOCK lock(tls_layer.mutex);
        TLS_MIRROR_FLAGS();
    }
    if (taken == -1 || flushed == -1) return -1;
    if (taken > 0) return taken;
    if (flushed == 1) {
        // Only the session's own records went (a close notification, say):
        // news for a draining CLOSE all the same.
        ANNOUNCE_NEWS();
    }
    return TLS_RECORDS_PENDING() ? PLATFORM::WOULD_BLOCK : 0;
}

bool SOCKET::TLS_SAY_GOODBYE() {
    bool said = false;
    {
        SCOPED_LOCK lock(tls_layer.mutex);
        if (tls_layer.state == nullptr || tls_layer.state->session == nullptr) return false;
        said = tls_layer.state->session->SAY_GOODBYE();
        TLS_MIRROR_FLAGS();
    }
    if (said) WAKE_WORKERS();
    return said;
}

void SOCKET::TLS_FORGET() {
    SCOPED_LOCK lock(tls_layer.mutex);
    if (tls_layer.state != nullptr) {
        tls_layer.state->session.reset();
        tls_layer.state->text.clear();
        tls_layer.state->wire.clear();
        tls_layer.state->wire_sent = 0;
        tls_layer.state->wire_unsent.store(false);
        tls_layer.state->end_returned = false;
    }
    tls_layer.flags.store(0);
}

void SOCKET::TLS_DESTROY() {
    delete tls_layer.state;
    tls_layer.state = nullptr;
}

}  // namespace TESK
