// http_fetch end to end, as a user runs it: the real program in a fresh
// working folder, inside a private network namespace of the test's own where
// "localhost" is 127.0.0.1 and a canned server on port 80 records what the
// program sent and answers with fixed bytes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

#ifdef TESKNET_HTTP_FETCH_HOST
constexpr char FETCH_HOST[] = TESKNET_HTTP_FETCH_HOST;
#else
constexpr char FETCH_HOST[] = "localhost";
#endif

const std::string EXPECTED_REQUEST = std::string("GET /pics/glow.png HTTP/1.0\r\nHost: ") +
                                     FETCH_HOST +
                                     "\r\n"
                                     "Accept: text/html\r\n"
                                     "User-Agent: morvel .01. Have a nice day!\r\n"
                                     "Connection: Close\r\n"
                                     "\r\n";

// The unshare prefix that makes a private network and mount namespace here,
// or "" when neither form works (not root, no unprivileged user namespaces).
const std::string& NAMESPACE_PREFIX() {
    static const std::string prefix = [] {
        for (const std::string candidate :
             {"unshare --net --mount", "unshare --user --map-root-user --net --mount"}) {
            if (std::system((candidate + " true >/dev/null 2>&1").c_str()) == 0) return candidate;
        }
        return std::string();
    }();
    return prefix;
}

std::string READ_FILE(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WRITE_FILE(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

enum class SERVER { CLOSES, STAYS_OPEN, NONE };

struct RUN_RESULT {
    bool ran = false;
    int status = -1;
    std::string printed;
    std::string request;
    bool file_exists = false;
    std::string file;
    double seconds = 0;
    long max_rss_kib = -1;  // the program's peak resident memory
};

class HttpFetchEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (NAMESPACE_PREFIX().empty()) {
            GTEST_SKIP() << "cannot make a private network namespace (needs root, or "
                            "unprivileged user namespaces for unshare --user)";
        }
        std::string pattern = (fs::temp_directory_path() / "tesknet-fetch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        work = folder / "work";
        fs::create_directory(work);
    }
    void TearDown() override {
        if (!folder.empty()) fs::remove_all(folder);
    }

    // Runs http_fetch once against a server that answers `reply`.
    RUN_RESULT RUN(const std::string& reply, SERVER server) {
        WRITE_FILE(folder / "reply", reply);
        std::string command =
            NAMESPACE_PREFIX() + " python3 " TESKNET_SOURCE_DIR "/tests/e2e/canned_http_server.py" +
            " --host " + FETCH_HOST + " --reply " + (folder / "reply").string() + " --record " +
            (folder / "request").string() + " --workdir " + work.string() + " --stdout " +
            (folder / "stdout").string() + " --status " + (folder / "status").string() +
            " --max-rss " + (folder / "max-rss").string();
        if (server == SERVER::STAYS_OPEN) command += " --keep-open";
        if (server == SERVER::NONE) command += " --no-server";
        command += " -- " TESKNET_HTTP_FETCH_PATH;

        RUN_RESULT result;
        const auto start = std::chrono::steady_clock::now();
        const int wait_status = std::system(command.c_str());
        result.seconds = TESK_TEST::SECONDS_SINCE(start);
        result.ran = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
        if (!result.ran) return result;
        result.status = std::stoi(READ_FILE(folder / "status"));
        result.printed = READ_FILE(folder / "stdout");
        result.request = READ_FILE(folder / "request");
        result.file_exists = fs::exists(work / "thing.png");
        result.file = READ_FILE(work / "thing.png");
        result.max_rss_kib = std::stol(READ_FILE(folder / "max-rss"));
        return result;
    }

    void EXPECT_QUIET_SUCCESS(const RUN_RESULT& result) {
        ASSERT_TRUE(result.ran) << "the namespace or the canned server failed";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.printed, "");
        EXPECT_TRUE(result.file_exists);
    }

    fs::path folder;
    fs::path work;
};

TEST_F(HttpFetchEndToEnd, WritesTheBodyAfterTheFirstBlankLine) {
    const std::string png_like("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string tricky_body("head\r\n\r\n\0tail\0", 14);
    struct CASE {
        std::string name, reply, existing, body;
    };
    const std::vector<CASE> cases = {
        {"image", "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + png_like, "", png_like},
        {"body holding a blank line and NUL bytes", "HTTP/1.0 200 OK\r\n\r\n" + tricky_body, "",
         tricky_body},
        {"error status", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>", "",
         "<p>gone</p>"},
        {"reply ending right after its header", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", "", ""},
        {"reply without a blank line", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nhello", "", ""},
        {"empty reply", "", "", ""},
        {"longer old file", "HTTP/1.0 200 OK\r\n\r\nnew", std::string(10000, 'o'), "new"},
        {"longer old file, empty body", "HTTP/1.0 200 OK\r\n\r\n", std::string(100, 'o'), ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / "thing.png");
        if (!c.existing.empty()) WRITE_FILE(work / "thing.png", c.existing);
        const RUN_RESULT result = RUN(c.reply, SERVER::CLOSES);
        EXPECT_QUIET_SUCCESS(result);
        EXPECT_EQ(result.request, EXPECTED_REQUEST);
        EXPECT_EQ(result.file, c.body);
    }
}

TEST_F(HttpFetchEndToEnd, RefusedConnectionLeavesAnEmptyFile) {
    WRITE_FILE(work / "thing.png", "old bytes");
    const RUN_RESULT result = RUN("", SERVER::NONE);
    EXPECT_QUIET_SUCCESS(result);
    EXPECT_EQ(result.file, "");
}

// The body goes to the file as it arrives, so the program's memory does not
// follow the size of the download. A sanitizer's own memory (shadow memory,
// ASan's quarantine of freed blocks) has no such bound, so the bound is
// checked only in a plain build.
TEST_F(HttpFetchEndToEnd, LargeBodyIsWrittenAsItArrives) {
    const std::string body = TESK_TEST::PATTERN(128u << 20, 11);
    const RUN_RESULT result = RUN("HTTP/1.0 200 OK\r\n\r\n" + body, SERVER::CLOSES);
    EXPECT_QUIET_SUCCESS(result);
    EXPECT_EQ(result.file.size(), body.size());
    EXPECT_TRUE(result.file == body) << "the file differs from the body";
    std::cout << "http_fetch's peak resident memory: " << result.max_rss_kib << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(result.max_rss_kib, 32 * 1024) << "KiB of resident memory at the peak";
#endif
}

// Slow: waits out the idle bound of about ten seconds.
using HttpFetchEndToEndSlow = HttpFetchEndToEnd;

TEST_F(HttpFetchEndToEndSlow, ServerThatNeverClosesIsCutOffAfterTheIdleBound) {
    const RUN_RESULT result = RUN("HTTP/1.0 200 OK\r\n\r\nbody so far", SERVER::STAYS_OPEN);
    EXPECT_QUIET_SUCCESS(result);
    EXPECT_EQ(result.request, EXPECTED_REQUEST);
    EXPECT_EQ(result.file, "body so far");
    EXPECT_GE(result.seconds, 9.5);
    EXPECT_LT(result.seconds, 40.0);
}

}  // namespace
