// Arbitrary records fed to an established client session, as the receive
// cycle feeds it what arrives. Each input gets a fresh session: a handshake
// with an in-memory OpenSSL server (TLS 1.3, or TLS 1.2 when the input's
// first byte is odd), one valid application record ("kept"), then the rest
// of the input, fed in pieces whose sizes the input also picks. The session
// must end only cleanly: "kept" always comes out first and whole, plaintext
// never exceeds the room given, an ended or failed session gives nothing
// more, a failed one refuses to seal, and nothing crashes or leaks.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tesknet/tls/session.h"

namespace {

using TESK::TLS::SESSION;

[[noreturn]] void BROKEN(const char* what) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

// A self-signed certificate for localhost, made once.
SSL_CTX* SERVER_CONTEXT(int version) {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    static X509* certificate = [] {
        X509* made = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(made), 1);
        X509_gmtime_adj(X509_getm_notBefore(made), 0);
        X509_gmtime_adj(X509_getm_notAfter(made), 86400);
        X509_set_pubkey(made, key);
        X509_NAME* name = X509_get_subject_name(made);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(made, name);
        X509_sign(made, key, EVP_sha256());
        return made;
    }();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
    return context;
}

void MOVE(BIO* from, SESSION& to) {
    char bytes[16384];
    int n = 0;
    while ((n = BIO_read(from, bytes, sizeof bytes)) > 0) {
        to.FEED(reinterpret_cast<const std::uint8_t*>(bytes), n);
    }
}

void MOVE(SESSION& from, BIO* to) {
    std::vector<std::uint8_t> records;
    from.TAKE_RECORDS(records);
    if (!records.empty()) BIO_write(to, records.data(), static_cast<int>(records.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    SSL_CTX* context = SERVER_CONTEXT((data[0] & 1) != 0 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL* server = SSL_new(context);
    BIO* to_server = BIO_new(BIO_s_mem());
    BIO* to_client = BIO_new(BIO_s_mem());
    SSL_set_bio(server, to_server, to_client);
    SSL_set_accept_state(server);

    SESSION client;
    if (!client.START_CLIENT({"localhost", "", false})) BROKEN("no client session");
    std::uint8_t room[4096];
    for (int flight = 0; flight < 10 && !(client.PROTECTED() && SSL_is_init_finished(server));
         ++flight) {
        MOVE(client, to_server);
        SSL_do_handshake(server);
        MOVE(to_client, client);
        if (client.TAKE_PLAINTEXT(room, sizeof room) != 0) BROKEN("plaintext in the handshake");
    }
    if (!client.PROTECTED()) BROKEN("the handshake did not finish");
    SSL_write(server, "kept", 4);
    MOVE(to_client, client);
    ERR_clear_error();

    std::string taken;
    std::size_t at = 1;
    while (client.state() == SESSION::STATE::OPEN) {
        if (at < size) {
            // A length byte, then that many bytes (fewer at the input's end).
            const std::size_t piece = std::min<std::size_t>(size - at - 1, data[at] % 64);
            client.FEED(data + at + 1, static_cast<std::int32_t>(piece));
            at += piece + 1;
        }
        const std::int32_t room_given = 1 + static_cast<std::int32_t>(at % sizeof room);
        const std::int32_t got = client.TAKE_PLAINTEXT(room, room_given);
        if (got < 0 || got > room_given) BROKEN("plaintext beyond the room");
        taken.append(reinterpret_cast<const char*>(room), static_cast<std::size_t>(got));
        if (at >= size && got == 0 && !client.MAY_HOLD_PLAINTEXT()) break;
    }
    if (taken.compare(0, 4, "kept") != 0) BROKEN("the valid record did not come out first");
    if (client.state() != SESSION::STATE::OPEN && client.TAKE_PLAINTEXT(room, sizeof room) != 0) {
        BROKEN("plaintext after the end");
    }
    if (client.state() == SESSION::STATE::FAILED &&
        client.SEAL(reinterpret_cast<const std::uint8_t*>("x"), 1) != -1) {
        BROKEN("sealed after a failure");
    }
    std::vector<std::uint8_t> records;
    client.TAKE_RECORDS(records);  // an alert, perhaps: taken, never sent

    SSL_free(server);
    SSL_CTX_free(context);
    ERR_clear_error();
    return 0;
}
