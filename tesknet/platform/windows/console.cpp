// The key wait of the console programs, and whether they talk to a console,
// on Windows.
#include <conio.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {

void WAIT_FOR_KEY() {
    // Standard input is a console only when the console reports a mode for it
    // (_isatty would also say yes for the NUL device). _getch then reads one
    // key without echo and without waiting for Enter, and leaves the console's
    // mode as it was. Other input has no keys: one byte is read, or the end of
    // input is met.
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0) {
        ::_getch();
        return;
    }
    char byte;
    (void)::_read(::_fileno(stdin), &byte, 1);
}

bool STANDARD_ERROR_IS_TERMINAL() {
    // As for standard input above: a console reports a mode, the NUL device
    // and pipes do not.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace TESK::PLATFORM
