// The key wait of the console programs, and whether they talk to a terminal.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

void READ_ONE_BYTE() {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void WAIT_FOR_KEY() {
    termios saved{};
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
        READ_ONE_BYTE();
        return;
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    READ_ONE_BYTE();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

bool STANDARD_ERROR_IS_TERMINAL() {
    return ::isatty(STDERR_FILENO) != 0;
}

}  // namespace TESK::PLATFORM
