// Winsock start-up, once per process, and binary standard streams.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>

#include <cstdio>

#include "tesknet/platform/platform.h"
#include "tesknet/platform/windows/handles.h"

namespace TESK::PLATFORM {
namespace WINDOWS {
namespace {

// Holds the process's one WSAStartup and gives it back with WSACleanup when
// static objects are destroyed at exit. Objects with static storage that were
// made before the first network call outlive it: their sockets are closed by
// that cleanup and their own later closes report failure.
struct WINSOCK {
    WINSOCK() {
        WSADATA data{};
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WINSOCK() {
        if (started) ::WSACleanup();
    }
    WINSOCK(const WINSOCK&) = delete;
    WINSOCK& operator=(const WINSOCK&) = delete;
    bool started = false;
};

}  // namespace

bool NETWORK_STARTED() {
    static const WINSOCK winsock;
    return winsock.started;
}

}  // namespace WINDOWS

bool START_PLATFORM() {
    // The C runtime's text mode would turn every LF written to standard output
    // into CR LF; the programs write the same bytes as on every other system.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return WINDOWS::NETWORK_STARTED();
}

}  // namespace TESK::PLATFORM
