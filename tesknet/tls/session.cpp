// A TLS session over memory BIOs (session.h).
#include "tesknet/tls/session.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace TESK::TLS {
namespace {

// Runs OpenSSL over two memory BIOs, so handshake and encryption work on buffers while the caller
// does the network traffic. A session is started once, as client or server; then FEED fills in_,
// and TAKE_PLAINTEXT drives the handshake and decrypts. What OpenSSL wants to send gathers in out_
// until TAKE_RECORDS moves it, and that includes handshake answers made during a read. SEAL and
// SAY_GOODBYE work only once the handshake is finished.
bool IS_ADDRESS_LITERAL(const std::string& name) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    if (address == nullptr) return false;
    ASN1_OCTET_STRING_free(address);
    return true;
}

}  // namespace

SESSION::~SESSION() {
    // Frees both BIOs too, since SSL_set_bio gave them away; a null ssl_ is accepted.
    SSL_free(ssl_);
}

bool SESSION::ATTACH(SSL* ssl) {
    // Stored before anything can fail, so the destructor frees it even when ATTACH returns false.
    ssl_ = ssl;
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        return false;
    }
    SSL_set_bio(ssl_, in_, out_);
    // A renegotiation would let the peer start a handshake on a connection
    // whose sender takes no part in one.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    return true;
}

bool SESSION::START_CLIENT(const CLIENT_SETTINGS& settings) {
    // OpenSSL's error queue belongs to the thread, and a stale entry could distort a later
    // SSL_get_error.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return false;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (settings.verify) {
        const int loaded =
            settings.trust_file.empty()
                ? SSL_CTX_set_default_verify_paths(context)
                : SSL_CTX_load_verify_locations(context, settings.trust_file.c_str(), nullptr);
        // Checking without a name would accept a certificate issued for any host, so an empty name
        // is refused here.
        if (loaded != 1 || settings.server_name.empty()) {
            SSL_CTX_free(context);
            ERR_clear_error();
            return false;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    SSL* ssl = SSL_new(context);
    SSL_CTX_free(context);  // the session holds its own reference
    if (ssl == nullptr || !ATTACH(ssl)) return false;
    const std::string& name = settings.server_name;
    bool named = true;
    // SNI carries host names only, so an address is just matched against the certificate's IP
    // entries, and only when verifying.
    if (IS_ADDRESS_LITERAL(name)) {
        if (settings.verify)
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) == 1;
    } else if (!name.empty()) {
        named = SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1 &&
                (!settings.verify || SSL_set1_host(ssl_, name.c_str()) == 1);
    }
    if (!named) {
        ERR_clear_error();
        return false;
    }
    SSL_set_connect_state(ssl_);
    // Makes the first flight; the answer is still to come.
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    return HAS_RECORDS();
}

bool SESSION::START_SERVER(SSL_CTX* context) {
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr || !ATTACH(ssl)) return false;
    SSL_set_accept_state(ssl_);
    return true;
}

bool SESSION::FEED(const std::uint8_t* bytes, std::int32_t n) {
    return BIO_write(in_, bytes, n) == n;
}

std::int32_t SESSION::TAKE_PLAINTEXT(std::uint8_t* into, std::int32_t room) {
    std::int32_t total = 0;
    // One read yields at most one record. With room 20000 and two records of 16384 bytes, the
    // passes give 16384 and 3616; the other 12768 stay inside ssl_ and may_hold_ becomes true.
    while (state_ == STATE::OPEN && total < room) {
        ERR_clear_error();
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, into + total, static_cast<std::size_t>(room - total), &got) == 1) {
            total += static_cast<std::int32_t>(got);
            continue;
        }
        const int error = SSL_get_error(ssl_, 0);
        // An empty in_ asks for a retry rather than reporting an end, so the state stays OPEN
        // until more is fed.
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            state_ = STATE::ENDED;
            failure_ = "the peer closed";
        } else {
            state_ = STATE::FAILED;
            const long verified = SSL_get_verify_result(ssl_);
            // Blames the certificate only if the handshake was unfinished and verification was on;
            // without verification a bad result does not stop the handshake.
            certificate_refused_ = !PROTECTED() &&
                                   (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0 &&
                                   verified != X509_V_OK;
            const char* reason = ERR_reason_error_string(ERR_peek_error());
            failure_ = certificate_refused_
                           ? std::string("certificate: ") + X509_verify_cert_error_string(verified)
                       : reason != nullptr ? reason
                                           : "failed";
        }
    }
    ERR_clear_error();
    may_hold_ = state_ == STATE::OPEN && total == room;
    return total;
}

bool SESSION::PROTECTED() const {
    return ssl_ != nullptr && SSL_is_init_finished(ssl_) == 1;
}

std::int32_t SESSION::SEAL(const std::uint8_t* from, std::int32_t len) {
    // A close notification from the peer does not block sending here; ENDED passes this test.
    if (state_ == STATE::FAILED || goodbye_ || !PROTECTED()) return -1;
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, from, static_cast<std::size_t>(len), &written) != 1) {
        state_ = STATE::FAILED;
        ERR_clear_error();
        return -1;
    }
    return static_cast<std::int32_t>(written);
}

bool SESSION::SAY_GOODBYE() {
    if (state_ == STATE::FAILED || goodbye_ || !PROTECTED()) return false;
    goodbye_ = true;
    ERR_clear_error();
    // The result is ignored because the peer's own notification need not have come yet; what
    // counts is the record left in out_.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    return HAS_RECORDS();
}

bool SESSION::HAS_RECORDS() const {
    return out_ != nullptr && BIO_ctrl_pending(out_) > 0;
}

bool SESSION::TAKE_RECORDS(std::vector<std::uint8_t>& wire) {
    const std::size_t pending = out_ == nullptr ? 0 : BIO_ctrl_pending(out_);
    if (pending == 0) return false;
    const std::size_t old = wire.size();
    // Appends behind records still unsent: 100 bytes held and 50 pending make 150, then the size
    // is trimmed to what was really read.
    wire.resize(old + pending);
    const int got = BIO_read(out_, wire.data() + old, static_cast<int>(pending));
    wire.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
    return got > 0;
}

std::string SESSION::TEXT() const {
    if (!PROTECTED()) return {};
    std::string text = SSL_get_version(ssl_);
    text += ' ';
    text += SSL_get_cipher_name(ssl_);
    // Returns a counted reference, released once the subject is copied; a subject too long for the
    // buffer is cut.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return text + ", no peer certificate";
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
    X509_free(peer);
    return text + ", peer " + subject;
}

SSL_CTX* NEW_SERVER_CONTEXT(const std::string& chain_file, const std::string& key_file) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, chain_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        SSL_CTX_free(context);
        ERR_clear_error();
        return nullptr;
    }
    // The caller owns the context; TLS_STATE frees its own in its destructor.
    return context;
}

}  // namespace TESK::TLS
