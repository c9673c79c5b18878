// TLS test material (tls_peers.h).
#include "support/tls_peers.h"

#if TESKNET_HAS_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace TESK_TEST {
namespace {

// Makes the certificates by running the openssl program in a shell, once per process, and supplies
// the peers that tests talk to. One peer is a separate s_server process, whose log file tells the
// port it got. The other is a blocking OpenSSL session on a descriptor the test connected;
// accepting and connecting share one handshake helper, and one function frees the session, its
// context and the descriptor. Failures come back as empty, null, zero or false values, so callers
// must check them before going on.
bool RUN(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool WRITE(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

TLS_FILES MAKE_CERTIFICATES() {
    TLS_FILES files;
    char pattern[] = "/tmp/tesknet-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return files;
    const std::string folder = pattern;
    const std::string at = "cd " + folder + " && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string sign = " -CA ca.pem -CAkey ca.key -CAcreateserial";
    // The chain stops at the first failure, and its order matters: the CA exists before it signs,
    // and each request before the certificate made from it. other.csr reuses server.key, so one
    // key fits every server chain; a life of -1 days makes expired.pem end in the past.
    const bool made =
        RUN(at + "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2" +
            " -subj /CN=tesknet-test-ca") &&
        RUN(at + "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost") &&
        WRITE(folder + "/local.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n") &&
        WRITE(folder + "/other.ext", "subjectAltName=DNS:other.example\n") &&
        RUN(at + "openssl x509 -req -in server.csr" + sign +
            " -out server.pem -days 2 -extfile local.ext") &&
        RUN(at + "openssl x509 -req -in server.csr" + sign +
            " -out expired.pem -days -1 -extfile local.ext") &&
        RUN(at + "openssl req -new -key server.key -subj /CN=other.example -out other.csr") &&
        RUN(at + "openssl x509 -req -in other.csr" + sign +
            " -out other.pem -days 2 -extfile other.ext") &&
        RUN(at + "openssl req -x509 -key server.key -subj /CN=localhost -out self.pem -days 2" +
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    if (!made) {
        std::filesystem::remove_all(folder);
        return files;
    }
    // Filled in only after every step succeeded, because an empty folder is how callers see
    // failure.
    files.folder = folder;
    files.ca = folder + "/ca.pem";
    files.key = folder + "/server.key";
    files.server = folder + "/server.pem";
    files.other = folder + "/other.pem";
    files.expired = folder + "/expired.pem";
    files.self_signed = folder + "/self.pem";
    return files;
}

}  // namespace

const TLS_FILES& TEST_CERTIFICATES() {
    static const TLS_FILES files = [] {
        TLS_FILES made = MAKE_CERTIFICATES();
        if (!made.folder.empty()) {
            // Static so that the lambda needs no capture, as atexit takes a plain function
            // pointer. The handler is registered after the string is built, so it runs before the
            // string is destroyed.
            static std::string folder = made.folder;
            std::atexit([] { std::filesystem::remove_all(folder); });
        }
        return made;
    }();
    return files;
}

std::string COMMAND_OUTPUT(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

OPENSSL_SERVER::OPENSSL_SERVER(const std::string& arguments) {
    static int started = 0;
    log = TEST_CERTIFICATES().folder + "/s_server." + std::to_string(++started) + ".log";
    // exec replaces the shell, so pid is the openssl process itself and the destructor's kill
    // reaches it.
    const std::string command =
        "exec openssl s_server -accept 127.0.0.1:0 " + arguments + " >" + log + " 2>&1 </dev/null";
    pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // _exit skips the atexit handler, which in this child would delete the parent's
        // certificate folder.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(log);
        std::stringstream text;
        text << file.rdbuf();
        const std::string seen = text.str();
        const std::size_t at = seen.find("ACCEPT 127.0.0.1:");
        const std::size_t end = at == std::string::npos ? at : seen.find('\n', at);
        if (end != std::string::npos) {
            port = static_cast<std::uint16_t>(std::stoi(seen.substr(at + 17, end - at - 17)));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

OPENSSL_SERVER::~OPENSSL_SERVER() {
    // After a failed fork pid is -1, and kill(-1) would signal every process this user may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct PLAIN_TLS {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
};

namespace {

PLAIN_TLS* HANDSHAKE(SSL_CTX* context, int fd, bool server) {
    // OpenSSL writes with write(2): a peer that closed first (tesknet after
    // its close notification, say) must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    auto* tls = new PLAIN_TLS{context, SSL_new(context), fd};
    SSL_set_fd(tls->ssl, fd);
    if ((server ? SSL_accept(tls->ssl) : SSL_connect(tls->ssl)) != 1) {
        // Errors left in the thread's queue would mislead a later SSL_get_error on another
        // session.
        ERR_clear_error();
        FREE_PLAIN_TLS(tls);
        return nullptr;
    }
    return tls;
}

}  // namespace

PLAIN_TLS* ACCEPT_PLAIN_TLS(int fd, const std::string& chain, const std::string& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // No TLS 1.3 session tickets: they are written after the handshake, and
    // one that reaches a client already closed (a test that puts and closes
    // at once) draws the client system's reset, which destroys what this
    // peer has not read yet.
    SSL_CTX_set_num_tickets(context, 0);
    if (SSL_CTX_use_certificate_chain_file(context, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // No session exists yet, so FREE_PLAIN_TLS cannot be used; fd is closed here too, as after
        // a failed handshake.
        SSL_CTX_free(context);
        close(fd);
        return nullptr;
    }
    return HANDSHAKE(context, fd, true);
}

PLAIN_TLS* CONNECT_PLAIN_TLS(int fd) {
    return HANDSHAKE(SSL_CTX_new(TLS_client_method()), fd, false);
}

bool PLAIN_TLS_WRITE(PLAIN_TLS* tls, const std::string& bytes) {
    return SSL_write(tls->ssl, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

bool PLAIN_TLS_SAY_GOODBYE(PLAIN_TLS* tls) {
    // 0 means that only our notification has gone out, 1 that the peer's has come as well; both
    // count as said.
    const bool said = SSL_shutdown(tls->ssl) >= 0;
    ERR_clear_error();
    return said;
}

int PLAIN_TLS_READ(PLAIN_TLS* tls, void* into, int len) {
    const int got = SSL_read(tls->ssl, into, len);
    if (got > 0) return got;
    // Only a close notification gives 0; a connection that ends without one gives -1.
    const bool ended = SSL_get_error(tls->ssl, got) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return ended ? 0 : -1;
}

std::string PLAIN_TLS_READ_LINE(PLAIN_TLS* tls) {
    std::string line;
    char c = 0;
    // One byte at a time, so that nothing after the newline is taken from the session.
    while (PLAIN_TLS_READ(tls, &c, 1) == 1) {
        line += c;
        if (c == '\n') return line;
    }
    return {};
}

void FREE_PLAIN_TLS(PLAIN_TLS* tls) {
    if (tls == nullptr) return;
    SSL_free(tls->ssl);
    SSL_CTX_free(tls->context);
    // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free does not close it.
    close(tls->fd);
    delete tls;
}

}  // namespace TESK_TEST
#endif
