// http_fetch end to end, as a user runs it: the real program in a fresh
// working folder, inside a private network namespace of the test's own where
// "localhost" is 127.0.0.1 and a canned server on port 80 records what the
// program sent and answers with fixed bytes. With TESKNET_E2E_LAUNCHER set
// (the Windows build's program under Wine, as .ci/windows.sh does) the
// launcher runs the program.

#include <gtest/gtest.h>
#ifdef _WIN32
namespace {

// In a Windows build this is the one test compiled here. It reports a skip with the reason, so the
// gap shows in the results instead of the suite being silently absent.
TEST(HttpFetchEndToEnd, RunsOnlyFromThePosixBuild) {
    GTEST_SKIP() << "POSIX only: runs the program in a network namespace of its own; the "
                    "Linux build runs these tests on the Windows program under Wine";
}

}  // namespace
#else
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/e2e_programs.h"
#include "support/loopback.h"
#include "support/pace.h"
#include "support/wait.h"
#include "tesknet/version.h"

namespace {

namespace fs = std::filesystem;

#ifdef TESKNET_HTTP_FETCH_HOST
// The same name goes to the canned server's --host, into the expected Host line and into every URL
// built by URL(), so the three agree whichever definition is compiled.
constexpr char FETCH_HOST[] = TESKNET_HTTP_FETCH_HOST;
#else
constexpr char FETCH_HOST[] = "localhost";
#endif

// The exact bytes expected when the program runs without arguments. They are compared whole, so
// header order, spacing and the closing blank line all count; the URL runs send a different
// request and are checked by prefix.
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
    // A function-local static, so the probe starts its shells once per test process and later
    // callers get the stored answer.
    static const std::string prefix = [] {
        // The plain form comes first and needs root; the second makes a user namespace in which
        // the caller is mapped to root.
        for (const std::string candidate :
             {"unshare --net --mount", "unshare --user --map-root-user --net --mount"}) {
            // Running `true` inside the new namespaces tests the whole set of flags at once: exit
            // status 0 means that all of them were granted.
            if (std::system((candidate + " true >/dev/null 2>&1").c_str()) == 0) return candidate;
        }
        return std::string();
    }();
    return prefix;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
// RUN_RESULT::file_exists is there to tell the two apart. Binary mode keeps CR LF and NUL bytes as
// they are.
std::string READ_FILE(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a command that reads it can start.
void WRITE_FILE(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How the other end behaves in one run. RUN turns each value except CLOSES into a flag for the
// canned server; CLOSES is what the server does with no flag.
enum class SERVER { CLOSES, STAYS_OPEN, NONE, ONTO_A_FULL_DISK };

// What one run left behind. When `ran` is false only `seconds` has been measured and the rest keep
// their defaults, so tests check `ran` first.
struct RUN_RESULT {
    // Whether the wrapper around the program (namespace, canned server) exited with 0. The
    // program's own exit status is `status`, which the wrapper passes on through a file.
    bool ran = false;
    int status = -1;
    std::string printed;
    std::string complaint;             // standard error
    std::vector<std::string> entries;  // names in the working folder afterwards
    std::string request;
    bool file_exists = false;
    std::string file;
    // Wall time of the whole command, with the namespace and python3 start-up included, so upper
    // limits on it have to be generous.
    double seconds = 0;
    long max_rss_kib = -1;  // the program's peak resident memory
};

// Gives each test its own temporary folder. The reply, the recorded request and the captured
// output lie in `folder`, while the program works in `work` beneath it, so a listing of `work`
// shows only what the program or the test put there.
class HttpFetchEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        TESK_TEST_DEFAULT_RUN_ONLY();
        if (NAMESPACE_PREFIX().empty()) {
            GTEST_SKIP() << "cannot make a private network namespace (needs root, or "
                            "unprivileged user namespaces for unshare --user)";
        }
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string;
        // afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "tesknet-fetch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the folder exists. TearDown also runs after a skip or a failed mkdtemp,
        // and the still empty path tells it that there is nothing to remove.
        folder = pattern;
        work = folder / "work";
        fs::create_directory(work);
    }
    void TearDown() override {
        if (!folder.empty()) fs::remove_all(folder);
    }

    // Runs http_fetch once, with `arguments`, against a server that answers
    // `reply`.
    RUN_RESULT RUN(const std::string& reply, SERVER server,
                   const std::vector<std::string>& arguments = {}) {
        // The reply travels in a file because it may hold NUL bytes or run to many MiB, neither of
        // which fits on a command line.
        WRITE_FILE(folder / "reply", reply);
        std::string command =
            NAMESPACE_PREFIX() + " python3 " TESKNET_SOURCE_DIR "/tests/e2e/canned_http_server.py" +
            " --host " + FETCH_HOST + " --reply " + (folder / "reply").string() + " --record " +
            (folder / "request").string() + " --workdir " + work.string() + " --stdout " +
            (folder / "stdout").string() + " --stderr " + (folder / "stderr").string() +
            " --status " + (folder / "status").string() + " --max-rss " +
            (folder / "max-rss").string();
        if (server == SERVER::STAYS_OPEN) command += " --keep-open";
        if (server == SERVER::NONE) command += " --no-server";
        if (server == SERVER::ONTO_A_FULL_DISK) command += " --tiny-disk";
        // Everything after "--" is the program's own command line. Without a launcher the first
        // part is empty and the shell ignores the extra space.
        command += " -- " + TESK_TEST::E2E_LAUNCHER() + " " + TESK_TEST::HTTP_FETCH_PROGRAM();
        // Single quotes keep the shell from interpreting characters such as the `?` in a URL. An
        // argument must therefore not contain a single quote itself.
        for (const std::string& argument : arguments) command += " '" + argument + "'";

        RUN_RESULT result;
        const auto start = std::chrono::steady_clock::now();
        const int wait_status = std::system(command.c_str());
        result.seconds = TESK_TEST::SECONDS_SINCE(start);
        result.ran = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
        // Leaves before the result files are read: after a failed start they may be absent, and
        // std::stoi throws on the empty string that READ_FILE would return.
        if (!result.ran) return result;
        result.status = std::stoi(READ_FILE(folder / "status"));
        result.printed = READ_FILE(folder / "stdout");
        result.complaint = READ_FILE(folder / "stderr");
        for (const auto& entry : fs::directory_iterator(work)) {
            result.entries.push_back(entry.path().filename().string());
        }
        result.request = READ_FILE(folder / "request");
        // thing.png is the fixed name used by a run without arguments. URL runs save under other
        // names, so their tests read the file themselves.
        result.file_exists = fs::exists(work / "thing.png");
        result.file = READ_FILE(work / "thing.png");
        result.max_rss_kib = std::stol(READ_FILE(folder / "max-rss"));
        return result;
    }

    // For runs without arguments, which exit with 0 and leave a file even when the connection is
    // refused. The ASSERT returns from this helper only; the calling test goes on to its own
    // checks.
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
    // The explicit length keeps the NUL bytes, where a plain C string would end at the first: 4
    // bytes of "\x89PNG", 4 up to the second line feed, 4 of "\0\0\0\r" and 4 of "IHDR" make 16.
    const std::string png_like("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string tricky_body("head\r\n\r\n\0tail\0", 14);
    struct CASE {
        std::string name, reply, existing, body;
    };
    // An empty `existing` means no old file. The last two cases start from a longer file: 10000
    // bytes of 'o' must become the 3 bytes "new", which fails if the program overwrites without
    // truncating.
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
        // The cases share one working folder, so the previous case's file has to go; otherwise it
        // could pass for this case's output.
        fs::remove(work / "thing.png");
        if (!c.existing.empty()) WRITE_FILE(work / "thing.png", c.existing);
        const RUN_RESULT result = RUN(c.reply, SERVER::CLOSES);
        EXPECT_QUIET_SUCCESS(result);
        EXPECT_EQ(result.request, EXPECTED_REQUEST);
        EXPECT_EQ(result.file, c.body);
    }
}

// Without arguments the old file is emptied and the status is 0 even though no connection was
// made. The URL form does the opposite: it fails and keeps the old bytes.
TEST_F(HttpFetchEndToEnd, RefusedConnectionLeavesAnEmptyFile) {
    WRITE_FILE(work / "thing.png", "old bytes");
    const RUN_RESULT result = RUN("", SERVER::NONE);
    EXPECT_QUIET_SUCCESS(result);
    EXPECT_EQ(result.file, "");
}

// The body goes to the file as it arrives, so the program's memory does not
// follow the size of the download. A sanitizer's own memory (shadow memory,
// ASan's quarantine of freed blocks) has no such bound, so the bound is
// checked only in a plain build, and a sanitizer's build moves a smaller
// body, still thousands of reads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t BODY_BYTES = 16u << 20;
#else
// 128 MiB is 131072 KiB, four times the 32768 KiB limit checked below, so a program that held the
// whole body in memory could not pass.
constexpr std::size_t BODY_BYTES = 128u << 20;
#endif

TEST_F(HttpFetchEndToEnd, LargeBodyIsWrittenAsItArrives) {
    const std::string body = TESK_TEST::PATTERN(BODY_BYTES, 11);
    const RUN_RESULT result = RUN("HTTP/1.0 200 OK\r\n\r\n" + body, SERVER::CLOSES);
    EXPECT_QUIET_SUCCESS(result);
    EXPECT_EQ(result.file.size(), body.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, here many MiB of
    // them, on a mismatch.
    EXPECT_TRUE(result.file == body) << "the file differs from the body";
    std::cout << "http_fetch's peak resident memory: " << result.max_rss_kib << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(result.max_rss_kib, 32 * 1024) << "KiB of resident memory at the peak";
#endif
}

// Slow: waits out the idle bound of about ten seconds.
using HttpFetchEndToEndSlow = HttpFetchEndToEnd;

// The reply has no Content-Length and the connection stays open, so only the idle bound can end
// the run. What arrived before it is kept and counts as success. The lower limit shows that the
// program really waited; the upper one leaves room for slow start-up.
TEST_F(HttpFetchEndToEndSlow, ServerThatNeverClosesIsCutOffAfterTheIdleBound) {
    const RUN_RESULT result = RUN("HTTP/1.0 200 OK\r\n\r\nbody so far", SERVER::STAYS_OPEN);
    EXPECT_QUIET_SUCCESS(result);
    EXPECT_EQ(result.request, EXPECTED_REQUEST);
    EXPECT_EQ(result.file, "body so far");
    EXPECT_GE(result.seconds, 9.5);
    EXPECT_LT(result.seconds, 40.0);
}

// ---- http_fetch URL -----------------------------------------------------

// Large enough to take many reads, small enough for the sanitizers' pace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t LARGE_BYTES = 4u << 20;
#else
// 64 MiB is 65536 KiB, twice the memory limit that the URL test checks in a plain build. The
// real-server script receives the same size as its first argument.
constexpr std::size_t LARGE_BYTES = 64u << 20;
#endif

// `path` must begin with a slash, since nothing is put between it and the host.
std::string URL(const std::string& path) {
    return std::string("http://") + FETCH_HOST + path;
}

// Where this is true, the tests do not demand an exact standard error, only that the program's own
// message is found in it.
bool UNDER_LAUNCHER() {
    return !TESK_TEST::E2E_LAUNCHER().empty();
}

TEST_F(HttpFetchEndToEnd, UrlSavesTheBodyOfA2xxReplyUnderItsName) {
    const std::string large = TESK_TEST::PATTERN(LARGE_BYTES, 3);
    struct CASE {
        std::string name, path, reply, file, body;
    };
    // The file name is the last path segment without the query, so "/dir/one?x=1" saves "one", and
    // "/" falls back to index.html. In the chunked case "3;x=1" announces 3 bytes, "abc", with an
    // extension to ignore; "1" adds "d" and "0" ends the body, giving "abcd".
    const std::vector<CASE> cases = {
        {"0 bytes", "/empty.bin", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "empty.bin", ""},
        {"1 byte", "/dir/one?x=1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\x89", "one",
         "\x89"},
        {"large", "/large.bin",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
         "large.bin", large},
        {"chunked", "/c",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;x=1\r\nabc\r\n1\r\nd\r\n0\r\n\r\n",
         "c", "abcd"},
        {"to the end, no name", "/", "HTTP/1.0 201 Created\r\n\r\nuntil the end", "index.html",
         "until the end"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        fs::create_directory(work);
        const RUN_RESULT result = RUN(c.reply, SERVER::CLOSES, {URL(c.path)});
        ASSERT_TRUE(result.ran);
        EXPECT_EQ(result.status, 0) << result.complaint;
        EXPECT_EQ(result.printed, "");
        if (!UNDER_LAUNCHER()) {
            EXPECT_EQ(result.complaint, "");
        }
        // Comparing the whole listing also shows that no temporary file stayed beside the saved
        // one.
        EXPECT_EQ(result.entries, std::vector<std::string>{c.file});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(result.max_rss_kib, 32 * 1024) << "KiB of resident memory at the peak";
#endif
        const std::string saved = READ_FILE(work / c.file);
        EXPECT_EQ(saved.size(), c.body.size());
        EXPECT_TRUE(saved == c.body) << "the file differs from the body";
        // Only the start is compared, because the version follows "tesknet/". The path is sent
        // with its query, although the file name drops it.
        EXPECT_TRUE(result.request.starts_with(
            "GET " + c.path + " HTTP/1.1\r\nHost: " + FETCH_HOST + "\r\nUser-Agent: tesknet/"))
            << result.request;
    }
}

// The statuses sort the failures: 2 for a bad command line, 3 for a connection that is refused,
// cut short or stalled, 4 for https without TLS, 5 for an error reply from the server, 6 for a
// header that cannot be accepted. Each must also name its cause and leave the old file untouched.
TEST_F(HttpFetchEndToEnd, UrlFailuresSayWhyAndLeaveTheFileAsItWas) {
    struct CASE {
        std::string name;
        std::string reply;
        SERVER server;
        std::vector<std::string> arguments;
        int status;
        std::string said;  // part of the message
    };
    const std::string out = "saved.bin";
    // In the short-body cases "short" supplies 5 bytes, hence "5 of 100". 4294967296 is 2 to the
    // power 32, which would wrap to 0 in a 32-bit length and make the reply look complete. The
    // table is not const because one more case may be added below.
    std::vector<CASE> cases = {
        {"404",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!",
         SERVER::CLOSES,
         {URL("/x"), "-o", out},
         5,
         "404 Not Found"},
        {"500",
         "HTTP/1.0 500 Internal Server Error\r\n\r\noops",
         SERVER::CLOSES,
         {URL("/x"), "-o", out},
         5,
         "500"},
        {"malformed status line",
         "HTTP/1.1 OK 200\r\n\r\n",
         SERVER::CLOSES,
         {URL("/x"), "-o", out},
         6,
         "status"},
        {"over-long header",
         "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
         SERVER::CLOSES,
         {URL("/x"), "-o", out},
         6,
         "longer than"},
        {"Content-Length above the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
         SERVER::CLOSES,
         {URL("/x"), "-o", out},
         3,
         "5 of 100"},
        {"4 GiB declared, little sent",
         "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nshort",
         SERVER::CLOSES,
         {URL("/x"), "-o", out},
         3,
         "5 of 4294967296"},
        {"stall mid-body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
         SERVER::STAYS_OPEN,
         {URL("/x"), "-o", out, "--timeout", "1"},
         3,
         "no byte"},
        {"stall before the status line",
         "",
         SERVER::STAYS_OPEN,
         {URL("/x"), "-o", out, "--timeout", "1"},
         3,
         "no byte"},
        {"refused connection", "", SERVER::NONE, {URL("/x"), "-o", out}, 3, "connect"},
        {"bad URL", "", SERVER::NONE, {"ftp://localhost/x", "-o", out}, 2, "URL"},
        {"unknown option", "", SERVER::NONE, {"--frobnicate", URL("/x")}, 2, "--frobnicate"},
        {"no URL", "", SERVER::NONE, {"-o", out}, 2, "URL"},
    };
    // A build with TLS tries the connection instead.
    if (!TESKNET_HAS_TLS) {
        cases.push_back(
            {"https without TLS", "", SERVER::NONE, {"https://localhost/x", "-o", out}, 4, "TLS"});
    }
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        fs::create_directory(work);
        // The old file stands under the name given to -o, so both overwriting it early and
        // deleting it on failure would show.
        WRITE_FILE(work / out, "old bytes");
        const RUN_RESULT result = RUN(c.reply, c.server, c.arguments);
        ASSERT_TRUE(result.ran);
        EXPECT_EQ(result.status, c.status) << result.complaint;
        EXPECT_EQ(result.printed, "");
        EXPECT_NE(result.complaint.find("http_fetch: "), std::string::npos) << result.complaint;
        EXPECT_NE(result.complaint.find(c.said), std::string::npos) << result.complaint;
        if (!UNDER_LAUNCHER()) {
            // One newline means one line of message: the program must neither stay silent nor
            // explain the same failure twice.
            EXPECT_EQ(std::count(result.complaint.begin(), result.complaint.end(), '\n'), 1)
                << result.complaint;
        }
        EXPECT_EQ(READ_FILE(work / out), "old bytes");
        EXPECT_EQ(result.entries, std::vector<std::string>{out}) << "a partial file was left";
    }
}

// The disk fills up mid-download: status 8, the system's reason, and
// neither the temporary file nor a file under the final name is left.
TEST_F(HttpFetchEndToEnd, UrlOntoAFullDiskLeavesNothing) {
    // The declared length matches the body and the server sends it all, so a short transfer cannot
    // be what ends this run.
    const std::string body = TESK_TEST::PATTERN(1u << 20, 9);
    const RUN_RESULT result =
        RUN("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            SERVER::ONTO_A_FULL_DISK, {URL("/big.bin")});
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.status, 8) << result.complaint;
    EXPECT_NE(result.complaint.find("No space left"), std::string::npos) << result.complaint;
    EXPECT_EQ(READ_FILE(folder / "tiny-disk-listing"), "");
}

// No server is running, so these options must succeed without a connection. The working folder is
// not emptied between the two runs, so a file left by the first would fail the second as well.
TEST_F(HttpFetchEndToEnd, HelpAndVersionTouchNoFile) {
    for (const std::string option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const RUN_RESULT result = RUN("", SERVER::NONE, {option});
        ASSERT_TRUE(result.ran);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.printed.find(option == "--help" ? "usage: http_fetch URL" : "tesknet"),
                  std::string::npos)
            << result.printed;
        EXPECT_TRUE(result.entries.empty());
    }
}

// Real servers, python3's http.server and nginx (when installed), in a
// namespace of the test's own: tests/e2e/real_servers_fetch.sh runs the
// program against both and checks each download's sha256.
TEST(HttpFetchRealServers, DownloadsIdenticalFilesAndEndsRedirectsAndErrors) {
    TESK_TEST_DEFAULT_RUN_ONLY();
    if (NAMESPACE_PREFIX().empty()) GTEST_SKIP() << "cannot make a private network namespace";
    // The trailing 2>&1 puts the script's errors into the same pipe, so a failure report contains
    // them in order with the normal output.
    const std::string command = NAMESPACE_PREFIX() +
                                " bash " TESKNET_SOURCE_DIR "/tests/e2e/real_servers_fetch.sh " +
                                std::to_string(LARGE_BYTES) + " " + TESK_TEST::E2E_LAUNCHER() +
                                " " + TESK_TEST::HTTP_FETCH_PROGRAM() + " 2>&1";
    std::string printed;
    int status = -1;
    {
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char piece[4096];
        // Reads until fread returns 0, so the script can neither block on a full pipe nor lose its
        // output when pclose is called.
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, pipe)) > 0;) {
            printed.append(piece, got);
        }
        // pclose waits for the script and returns a wait status, which is why it is unpacked with
        // the same macros as the result of std::system.
        status = ::pclose(pipe);
    }
    std::cout << printed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    // Exit status 0 alone is not enough: this line must appear, so a script that ended early
    // without the large download would still fail.
    EXPECT_NE(printed.find("ok: python large.bin"), std::string::npos);
}

}  // namespace
#endif
