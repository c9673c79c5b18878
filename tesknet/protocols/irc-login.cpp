// PUT_IRC_LOGIN: the PASS, USER and NICK lines that register an IRC client.

#include <cstdint>
#include <string>

#include "tesknet/socket.h"

namespace TESK {

namespace {

constexpr std::int32_t TRUE_VALUE = -1;
constexpr std::int32_t FALSE_VALUE = 0;

// CR or LF would end the line early and start a command of the caller's
// choosing; a NUL ends the line for many servers.
bool HOLDS_LINE_BREAK_OR_NUL(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

std::int32_t SOCKET::PUT_IRC_LOGIN(const std::string& nick, const std::string& user,
                                   const std::string& password) {
    if (HOLDS_LINE_BREAK_OR_NUL(nick) || HOLDS_LINE_BREAK_OR_NUL(user) ||
        HOLDS_LINE_BREAK_OR_NUL(password)) {
        return FALSE_VALUE;
    }
    SCOPED_LOCK put(outbound.put_mutex);
    if (!password.empty()) PUT_LINE_HELD("PASS " + password);
    PUT_LINE_HELD("USER " + user + " * * *");
    PUT_LINE_HELD("NICK " + nick);
    return TRUE_VALUE;
}

}  // namespace TESK
