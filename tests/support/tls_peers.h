// TLS test material: certificates made at test time into a temporary folder,
// and a plain blocking OpenSSL server on a descriptor, for the peers the
// library does not play itself (a STARTTLS server, one that sends garbage).
#pragma once

#include <cstdint>
#include <string>

#include "tesknet/version.h"

#if TESKNET_HAS_TLS
namespace TESK_TEST {

// Made once per process by the openssl program (EC P-256, one key for all
// server certificates), removed at exit. `ca` signed `server` (localhost
// and 127.0.0.1), `other` (other.example only) and `expired` (localhost,
// ended yesterday); `self_signed` names localhost but signed itself.
struct TLS_FILES {
    std::string folder;
    std::string ca;
    std::string key;
    std::string server;
    std::string other;
    std::string expired;
    std::string self_signed;
};
// Empty `folder` when the certificates could not be made.
const TLS_FILES& TEST_CERTIFICATES();

// Runs a shell command and returns what it wrote on standard output.
std::string COMMAND_OUTPUT(const std::string& command);

// `openssl s_server` on 127.0.0.1 and a port the system chose, started with
// `arguments` and stopped (killed) when the object goes; port 0 when it did
// not start listening within 10 s.
struct OPENSSL_SERVER {
    explicit OPENSSL_SERVER(const std::string& arguments);
    ~OPENSSL_SERVER();
    OPENSSL_SERVER(const OPENSSL_SERVER&) = delete;
    OPENSSL_SERVER& operator=(const OPENSSL_SERVER&) = delete;
    int pid = -1;
    std::uint16_t port = 0;
    std::string log;
};

// A blocking server session on the connected descriptor `fd`, after its
// handshake; null when the handshake failed. The caller frees it with
// FREE_PLAIN_TLS (which also closes `fd`).
struct PLAIN_TLS;
PLAIN_TLS* ACCEPT_PLAIN_TLS(int fd, const std::string& chain, const std::string& key);
// A blocking client session, verifying nothing.
PLAIN_TLS* CONNECT_PLAIN_TLS(int fd);
bool PLAIN_TLS_WRITE(PLAIN_TLS* tls, const std::string& bytes);
// Sends the close notification and keeps the connection open, so that the
// peer's answer can still be read.
bool PLAIN_TLS_SAY_GOODBYE(PLAIN_TLS* tls);
// Reads up to and including "\n"; empty on failure or end.
std::string PLAIN_TLS_READ_LINE(PLAIN_TLS* tls);
// Reads up to `len` bytes; what it got, 0 at the end, -1 on failure.
int PLAIN_TLS_READ(PLAIN_TLS* tls, void* into, int len);
void FREE_PLAIN_TLS(PLAIN_TLS* tls);

}  // namespace TESK_TEST
#endif
