// Starting the bench's children with posix_spawn and pipes; on Windows no
// child is started (the rows that need one say so).
#include "bench/child-process.h"

#include <cstdio>
#include <iostream>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern char** environ;
#endif

namespace BENCH {

#ifdef _WIN32
CHILD::CHILD(const std::vector<std::string>&) {}
CHILD::~CHILD() {}
std::string CHILD::READ_LINE() {
    return "";
}
void CHILD::WRITE_LINE(const std::string&) {}
int CHILD::WAIT() {
    return -1;
}
std::int64_t RAISE_OPEN_FILE_LIMIT() {
    return -1;
}
#else
namespace {

// Setting -1 makes a second close harmless: READ_LINE and WAIT may both come to the same
// descriptor.
void CLOSE_END(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

CHILD::CHILD(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    // With O_CLOEXEC only the copies dup2 makes on 0 and 1 survive the exec. A child that kept the
    // write end of its own input would never read its end.
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    std::vector<std::string> words{"tesknet_bench", "--child"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into words, which must not grow any more: that could move the strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends were closed just above; an output end left open here would keep READ_LINE
    // from seeing the child's end.
    to_child_ = input[1];
    from_child_ = output[0];
    if (pid_ <= 0) {
        CLOSE_END(to_child_);
        CLOSE_END(from_child_);
    }
}

CHILD::~CHILD() {
    WAIT();
}

// One read may bring several lines or part of one, and pending_ keeps the rest. After 12, line
// end, 34, line end, 5, two calls return 12 and 34; the 5 waits for more bytes, or is returned as
// it is when the output ends.
std::string CHILD::READ_LINE() {
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (from_child_ < 0) return "";
        char bytes[512];
        const ssize_t got = ::read(from_child_, bytes, sizeof(bytes));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            CLOSE_END(from_child_);
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        pending_.append(bytes, static_cast<std::size_t>(got));
    }
}

void CHILD::WRITE_LINE(const std::string& line) {
    if (to_child_ < 0) return;
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(to_child_, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// Both pipes close before the wait, so a child reading input sees its end and one blocked on a
// full output pipe is released. Lines not yet read are lost. A repeated call, as from the
// destructor, returns -1 at once.
int CHILD::WAIT() {
    CLOSE_END(to_child_);
    CLOSE_END(from_child_);
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::int64_t RAISE_OPEN_FILE_LIMIT() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Read back because setrlimit may have been refused.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<std::int64_t>(limit.rlim_cur);
}
#endif

std::string PARENT_LINE() {
    std::string line;
    if (!std::getline(std::cin, line)) return "";
    return line;
}

void TELL_PARENT(const std::string& line) {
    // endl flushes; output to a pipe is otherwise buffered, and the parent would stay blocked in
    // READ_LINE.
    std::cout << line << std::endl;
}

}  // namespace BENCH
