// The TLS layer's state in a SOCKET (its `tls_layer.state` field): the settings, kept
// across connections, and the session of the current connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tesknet/tls/session.h"

namespace TESK {

struct TLS_STATE {
    TLS_STATE() = default;
    ~TLS_STATE() { SSL_CTX_free(server); }
    TLS_STATE(const TLS_STATE&) = delete;
    TLS_STATE& operator=(const TLS_STATE&) = delete;

    // Under tls_layer.mutex.
    std::string trust_file;
    bool verify = true;
    SSL_CTX* server = nullptr;              // SET_TLS_SERVER's, for this object's listener
    std::unique_ptr<TLS::SESSION> session;  // null without a TLS connection
    std::string text;                       // TLS_TEXT once protected
    bool certificate_refused = false;       // why the last handshake failed,
    std::string failure;                    // in words
    bool end_returned = false;              // the session's end went to a cycle

    // Records taken from the session and not yet on the wire, and how much
    // of them went: touched only by the sender, that is whoever holds
    // outbound.turn while published in channel.send_using, without tls_layer.mutex; the
    // sender stores in `wire_unsent` whether any are left, for the others.
    std::vector<std::uint8_t> wire;
    std::size_t wire_sent = 0;
    std::atomic<bool> wire_unsent{false};
};

}  // namespace TESK
