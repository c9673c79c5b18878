// The TLS calls of a build without OpenSSL (TESKNET_TLS off): every opening
// refuses with ERROR_TLS, whose message then says that TLS is not built in,
// and no connection is ever protected.
#include "tesknet/socket.h"

namespace TESK {

ERROR_CODE SOCKET::OPEN_CLIENT_TLS(const std::string&, std::uint16_t) {
    return ERROR_TLS;
}

ERROR_CODE SOCKET::START_TLS_CLIENT(const std::string&) {
    return ERROR_TLS;
}

ERROR_CODE SOCKET::SET_TLS_SERVER(const std::string&, const std::string&) {
    return ERROR_TLS;
}

void SOCKET::SET_TLS_TRUST(const std::string&) {}

void SOCKET::SET_TLS_VERIFY(std::int32_t) {}

std::int32_t SOCKET::IS_TLS() {
    return 0;
}

std::string SOCKET::TLS_TEXT() {
    return {};
}

// No connection is ever armed, so the hooks never reach these.
std::int32_t SOCKET::TLS_TAKE_HELD(std::uint8_t*, std::int32_t) {
    return -1;
}

std::int32_t SOCKET::TLS_OPEN_RECORDS(std::uint8_t*, std::int32_t, std::int32_t) {
    return -1;
}

std::int32_t SOCKET::TLS_SEND(std::int32_t, const std::uint8_t*, std::int32_t) {
    return -1;
}

bool SOCKET::TLS_SAY_GOODBYE() {
    return false;
}

void SOCKET::TLS_FORGET() {}

void SOCKET::TLS_DESTROY() {}

bool SOCKET::TLS_SERVES() {
    return false;
}

bool SOCKET::TLS_ARM_SERVER(SOCKET&) {
    return false;
}

ERROR_CODE SOCKET::TLS_HANDSHAKE(double) {
    return ERROR_TLS;
}

}  // namespace TESK
