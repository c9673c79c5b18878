// One TLS session over memory buffers: ciphertext goes in as the network
// delivered it and plaintext comes out; plaintext goes in and records come
// out. It never touches a descriptor and takes no lock: its owner (the
// SOCKET's TLS layer, under tls_layer.mutex) moves the bytes to and from the
// network. Built on OpenSSL's memory BIOs (SSL_set_bio with BIO_s_mem).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TESK::TLS {

// What a client handshake checks.
struct CLIENT_SETTINGS {
    std::string server_name;  // sent as SNI (not for an address) and matched
    std::string trust_file;   // roots to trust; empty: the system's store
    bool verify = true;
};

class SESSION {
  public:
    // What TAKE_PLAINTEXT found after the bytes it returned.
    enum class STATE { OPEN, ENDED, FAILED };

    SESSION() = default;
    ~SESSION();
    SESSION(const SESSION&) = delete;
    SESSION& operator=(const SESSION&) = delete;

    // A client session whose first handshake flight is ready in the
    // records; false when the settings could not be applied (an unreadable
    // trust file, say).
    bool START_CLIENT(const CLIENT_SETTINGS& settings);
    // A server session presenting `context`'s certificate.
    bool START_SERVER(SSL_CTX* context);
    // Ciphertext as received; false when memory ran out.
    bool FEED(const std::uint8_t* bytes, std::int32_t n);
    // Up to `room` bytes of plaintext from what was fed (fewer when no more
    // records are complete), driving the handshake on the way. The state
    // tells what follows them: nothing yet (OPEN), the peer's close
    // notification (ENDED) or a failure (FAILED: garbage, a refused
    // certificate, an alert).
    std::int32_t TAKE_PLAINTEXT(std::uint8_t* into, std::int32_t room);
    STATE state() const { return state_; }
    // True once the handshake is done.
    bool PROTECTED() const;
    // True when the last TAKE_PLAINTEXT stopped for want of room, so that
    // plaintext may be waiting without any more ciphertext.
    bool MAY_HOLD_PLAINTEXT() const { return may_hold_; }
    // Seals up to `len` bytes of plaintext into records; the bytes taken, or
    // -1 when the session cannot send (failed, ended or not yet protected).
    std::int32_t SEAL(const std::uint8_t* from, std::int32_t len);
    // Queues the close notification once; false when there is nothing to
    // say (not protected, said already, failed).
    bool SAY_GOODBYE();
    // Moves every record made so far to the end of `wire`; true when it
    // moved any.
    bool TAKE_RECORDS(std::vector<std::uint8_t>& wire);
    bool HAS_RECORDS() const;
    // The failure was the peer's certificate (not trusted, expired, or not
    // naming the host).
    bool CERTIFICATE_REFUSED() const { return certificate_refused_; }
    // The failure in OpenSSL's words ("certificate has expired", "wrong
    // version number", the peer's alert), or the end.
    std::string FAILURE() const { return failure_; }
    // "TLSv1.3 TLS_AES_256_GCM_SHA384, peer CN = localhost".
    std::string TEXT() const;

  private:
    bool ATTACH(SSL* ssl);
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // ciphertext from the network (owned by ssl_)
    BIO* out_ = nullptr;  // records for the network (owned by ssl_)
    STATE state_ = STATE::OPEN;
    bool may_hold_ = false;
    bool goodbye_ = false;
    bool certificate_refused_ = false;
    std::string failure_;
};

// A server context presenting the chain and key (PEM files), or null.
SSL_CTX* NEW_SERVER_CONTEXT(const std::string& chain_file, const std::string& key_file);

}  // namespace TESK::TLS
