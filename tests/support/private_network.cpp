// A child process in a private network with its own hosts file.
#include "support/private_network.h"

#ifndef _WIN32
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#endif

namespace TESK_TEST {

#ifdef _WIN32
std::optional<int> RUN_IN_PRIVATE_NETWORK(const std::string&, const std::function<int()>&) {
    return std::nullopt;
}
#else
namespace {

// Loopback is down in a new network namespace; up, it has 127.0.0.0/8 and
// ::1.
bool LOOPBACK_UP() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// 0 when the child is in its namespaces with the hosts file in place.
int ENTER(const char* hosts_path) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 &&
        ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return 1;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
    if (::mount(hosts_path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 3;
    return LOOPBACK_UP() ? 0 : 4;
}

constexpr int NO_NAMESPACE = 200;

}  // namespace

std::optional<int> RUN_IN_PRIVATE_NETWORK(const std::string& hosts,
                                          const std::function<int()>& probe) {
    char path[] = "/tmp/tesknet-hosts-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return std::nullopt;
    ::close(file);
    std::ofstream(path) << hosts;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int entered = ENTER(path);
        if (entered != 0) ::_exit(NO_NAMESPACE);
        const int result = probe();
        std::fflush(nullptr);
        ::_exit(result == 0 ? 0 : (result & 0x7F) | 1);
    }
    int status = 0;
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    ::unlink(path);
    if (!waited) return std::nullopt;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // a crash is a failure
    if (!WIFEXITED(status) || WEXITSTATUS(status) == NO_NAMESPACE) return std::nullopt;
    return WEXITSTATUS(status);
}
#endif

}  // namespace TESK_TEST
