// dns_check as its user runs it: the built program, no arguments, no standard
// input, inside a private network namespace whose hosts file decides what the
// test host resolves to. With TESKNET_E2E_LAUNCHER set (.ci/windows.sh sets it
// to run the Windows build's program under Wine) the launcher runs it.
#include <gtest/gtest.h>
#ifdef _WIN32
namespace {

TEST(DnsCheck, PrintsVerdictAndFiguresForEachAnswerOfTheNameService) {
    GTEST_SKIP() << "POSIX only: runs the program in a network namespace of its own; the "
                    "Linux build runs this test on the Windows program under Wine";
}

}  // namespace
#else
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/e2e_programs.h"
#include "support/pace.h"
#include "support/wait.h"

namespace {

// The unshare command line that makes a network and mount namespace here, or
// empty when none can be made.
std::string NAMESPACE_COMMAND() {
    for (const char* command :
         {"unshare --net --mount", "unshare --user --map-root-user --net --mount"}) {
        const std::string probe = std::string(command) + " true </dev/null >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return command;
    }
    return {};
}

struct RUN {
    std::string output;
    int status = -1;
    double seconds = 0;
};

// Runs dns_check with `hosts` bind-mounted over /etc/hosts and standard input
// at its end.
RUN RUN_WITH_HOSTS(const std::string& unshare, const std::string& hosts) {
    char path[] = "/tmp/tesknet-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_NE(fd, -1);
    ::close(fd);
    std::ofstream(path) << hosts;
    const std::string command = unshare + " sh -c 'mount --bind \"" + path +
                                "\" /etc/hosts && exec " + TESK_TEST::E2E_LAUNCHER() + " \"" +
                                TESK_TEST::DNS_CHECK_PROGRAM() + "\"' </dev/null";
    RUN run;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char chunk[256];
    while (pipe != nullptr) {
        const std::size_t n = std::fread(chunk, 1, sizeof(chunk), pipe);
        if (n == 0) break;
        run.output.append(chunk, n);
    }
    run.status = pipe != nullptr ? ::pclose(pipe) : -1;
    run.seconds = TESK_TEST::SECONDS_SINCE(start);
    ::unlink(path);
    return run;
}

struct OUTCOME {
    const char* name;
    const char* hosts;
    const char* output;
};

TEST(DnsCheck, PrintsVerdictAndFiguresForEachAnswerOfTheNameService) {
    TESK_TEST_DEFAULT_RUN_ONLY();
    const std::string unshare = NAMESPACE_COMMAND();
    if (unshare.empty()) {
        GTEST_SKIP() << "cannot make a network and mount namespace (run as root, as CI does)";
    }
    const OUTCOME outcomes[] = {
        {"known address", "198.41.0.4 a.root-servers.net\n",
         "Your DNS resolution is working.\r\n"
         "67119558       4\r\n"},
        {"another address", "127.0.0.2 a.root-servers.net\n",
         "Your DNS resolution is not working.\r\n"
         "33554559       4\r\n"},
        {"not resolvable", "127.0.0.1 localhost\n",
         "Your DNS resolution is not working.\r\n"
         "4294967295     4\r\n"},
    };
    for (const OUTCOME& outcome : outcomes) {
        const RUN run = RUN_WITH_HOSTS(unshare, outcome.hosts);
        EXPECT_EQ(run.output, outcome.output) << outcome.name;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << outcome.name << ": status " << run.status;
        // With no interface up a name server query fails at once; waiting out
        // the resolver's time-outs would take ten seconds or more.
        EXPECT_LT(run.seconds, 5.0) << outcome.name;
    }
}

}  // namespace
#endif
