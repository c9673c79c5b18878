// PUT_HTTP_REQUEST, HTTP11_REQUEST_TEXT and PUT_IRC_LOGIN on arbitrary
// arguments. The target reads
// back exactly what a call queued and checks it: a refusal queues nothing; an
// accepted HTTP request is one well-formed request (request line and headers
// free of control bytes, one empty line before the body, Content-Length equal
// to the body, the URL carried intact); an accepted HTTP/1.1 request is its
// request line, the fixed fields and the caller's, each one line, and the
// body with its exact length; an accepted login is exactly its two
// or three lines.
//
// Puts on a closed object queue nothing, so the object holds one end of a
// socketpair as its connection, with the send worker held from the start:
// nothing queued is ever sent, and the target takes it out of the record.
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tesknet/http.h"
#include "tesknet/socket.h"

namespace {

using TESK_FUZZ::INPUT;

// The hold is what makes the checks repeatable: a put accepts bytes because the object has a
// connection, but those bytes stay in the send buffer until TAKE_QUEUED removes them.
struct HELD_OBJECT {
    HELD_OBJECT() {
        // The hold comes before the handle is stored. The other way round, the send worker could
        // see a connection with no hold and send bytes before they are checked.
        object.SET_HOLD(-1);
        int ends[2];
        TESK_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        peer = ends[1];  // stays open, so the receive worker just waits
        object.handle.store(ends[0]);
    }
    TESK::SOCKET object;
    int peer = -1;
};

// One object serves every input of the process, so state carries over from one input to the next.
// Each put must therefore be followed by TAKE_QUEUED, or its bytes would be counted as part of the
// next result.
TESK::SOCKET& OBJECT() {
    static auto* held = new HELD_OBJECT;  // lives as long as the process
    return held->object;
}

// Everything queued since the last call, removed from the send buffer.
std::string TAKE_QUEUED(TESK::SOCKET& object) {
    // The indices and the bytes are read and reset under one lock, so that they belong together.
    TESK::SCOPED_LOCK lock(object.send_mutex);
    const std::int32_t start = object.send_start.load();
    const std::int32_t end = object.send_end.load();
    std::string queued(reinterpret_cast<const char*>(object.send_data) + start,
                       static_cast<std::size_t>(end - start));
    // Both indices go back to 0, so the buffer is empty again and does not fill up over many
    // inputs.
    object.send_start.store(0);
    object.send_end.store(0);
    return queued;
}

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
std::string UPPER(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Spaces pass, since header lines contain them; compare HOLDS_BLANK_OR_CONTROL.
bool HOLDS_CONTROL_BYTE(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 32
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) return true;
    }
    return false;
}

// Keeps empty parts: "a  b" split at " " gives "a", "" and "b", so a doubled separator shows up in
// the part count. The result has at least one part, even for an empty text, so callers may read
// element 0. The separator must not be empty, or the search would never advance.
std::vector<std::string> SPLIT(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos;
         from = at + separator.size()) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// The header's value for `name`, which must occur exactly once.
std::string HEADER(const std::vector<std::string>& lines, const std::string& name) {
    std::string value;
    int seen = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with(name + ": ")) {
            value = lines[i].substr(name.size() + 2);
            ++seen;
        }
    }
    TESK_REQUIRE(seen == 1);
    return value;
}

// Expects a request that was accepted, so the URL has no blanks or control bytes and splitting the
// request line at spaces is unambiguous.
void CHECK_REQUEST(const std::string& request, const std::string& url, bool post,
                   const std::string& post_data) {
    const std::size_t header_end = request.find("\r\n\r\n");
    TESK_REQUIRE(header_end != std::string::npos);
    const std::vector<std::string> lines = SPLIT(request.substr(0, header_end), "\r\n");
    for (const std::string& line : lines) {
        TESK_REQUIRE(!line.empty());
        TESK_REQUIRE(!HOLDS_CONTROL_BYTE(line));
    }

    const std::vector<std::string> words = SPLIT(lines[0], " ");
    TESK_REQUIRE(words.size() == 3);
    TESK_REQUIRE(words[0] == (post ? "POST" : "GET"));
    TESK_REQUIRE(words[1].starts_with("/"));
    TESK_REQUIRE(words[2] == "HTTP/1.0");

    // Host and path put back together give the URL without its scheme.
    std::string rest = url;
    while (rest.starts_with("http://")) rest.erase(0, 7);
    const std::string host = HEADER(lines, "Host");
    TESK_REQUIRE(host.find('/') == std::string::npos);
    const bool bare = rest.find('/') == std::string::npos;
    TESK_REQUIRE(host + (bare ? std::string() : words[1]) == rest);
    if (bare) TESK_REQUIRE(words[1] == "/");

    // The request line and four headers, plus two more headers for a POST.
    TESK_REQUIRE(lines.size() == (post ? 7u : 5u));
    const std::string after = request.substr(header_end + 4);
    if (!post) {
        TESK_REQUIRE(after.empty());
        return;
    }
    const std::string length = HEADER(lines, "Content-Length");
    // The limit of ten digits also keeps std::stoull below from overflowing.
    TESK_REQUIRE(!length.empty() && length.size() <= 10);
    TESK_REQUIRE(length.find_first_not_of("0123456789") == std::string::npos);
    TESK_REQUIRE(length == "0" || length[0] != '0');
    TESK_REQUIRE(after.ends_with("\r\n"));
    // The line end after the body is not part of Content-Length: for "ab" the text is "ab\r\n" and
    // the length is 2.
    const std::string body = after.substr(0, after.size() - 2);
    TESK_REQUIRE(std::stoull(length) == body.size());
    TESK_REQUIRE(body == post_data);
}

// Choices 0 to 3 pick a fixed method, so accepted requests are common; 4 to 7 read the method from
// the input.
void HTTP_REQUEST(TESK::SOCKET& object, std::uint8_t choice, INPUT& input) {
    static const char* const methods[] = {"GET", "POST", "get", "Post"};
    const std::string url = input.FIELD();
    const std::string post_data = input.FIELD();
    const std::string method = choice < 4 ? methods[choice] : input.FIELD();
    const std::int32_t result = object.PUT_HTTP_REQUEST(url, method, post_data);
    const std::string queued = TAKE_QUEUED(object);

    const std::string verb = UPPER(method);
    bool url_safe = true;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 127) url_safe = false;
    }
    // The method counts in any case, so "Post" is accepted and must go out as "POST". The post
    // data has no influence on acceptance, and a GET leaves it out.
    const bool accepted = (verb == "GET" || verb == "POST") && url_safe;
    TESK_REQUIRE(result == (accepted ? -1 : 0));
    if (!accepted) {
        TESK_REQUIRE(queued.empty());
        return;
    }
    CHECK_REQUEST(queued, url, verb == "POST", post_data);
}

void IRC_LOGIN(TESK::SOCKET& object, INPUT& input) {
    const std::string nick = input.FIELD();
    const std::string user = input.FIELD();
    const std::string password = input.FIELD();
    const std::int32_t result = object.PUT_IRC_LOGIN(nick, user, password);
    const std::string queued = TAKE_QUEUED(object);

    const auto breaks_lines = [](const std::string& text) {
        // The explicit length 3 keeps the NUL in the set; without it the string would end before
        // the NUL.
        return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    };
    const bool accepted = !breaks_lines(nick) && !breaks_lines(user) && !breaks_lines(password);
    TESK_REQUIRE(result == (accepted ? -1 : 0));
    if (!accepted) {
        TESK_REQUIRE(queued.empty());
        return;
    }
    TESK_REQUIRE(queued.ends_with("\r\n"));
    // The last line end is cut off first, because SPLIT would otherwise add an empty line at the
    // end.
    std::vector<std::string> lines = SPLIT(queued.substr(0, queued.size() - 2), "\r\n");
    std::vector<std::string> expected;
    if (!password.empty()) expected.push_back("PASS " + password);
    expected.push_back("USER " + user + " * * *");
    expected.push_back("NICK " + nick);
    TESK_REQUIRE(lines == expected);
    for (const std::string& line : lines) {
        TESK_REQUIRE(line.find_first_of("\r\n") == std::string::npos);
    }
}

bool IS_TOKEN(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A NUL byte is refused here, since std::string::find does not match a terminator as
        // strchr would.
        if (!letter_or_digit && std::string("!#$%&'*+-.^_`|~").find(c) == std::string::npos) {
            return false;
        }
    }
    return true;
}

bool HOLDS_BLANK_OR_CONTROL(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 127) return true;
    }
    return false;
}

void HTTP11_REQUEST(INPUT& input) {
    TESK::HTTP_REQUEST request;
    request.method = input.FIELD();
    request.host = input.FIELD();
    request.port = input.WORD();
    request.tls = (input.BYTE() & 1) != 0 ? -1 : 0;
    request.target = input.FIELD();
    const std::uint8_t fields = input.BYTE() % 4;
    for (std::uint8_t i = 0; i < fields; ++i) {
        const std::string name = input.FIELD();
        request.fields.push_back({name, input.FIELD()});
    }
    request.body = input.FIELD();
    const std::string text = TESK::HTTP11_REQUEST_TEXT(request);

    bool accepted = IS_TOKEN(request.method) && request.target.starts_with("/") &&
                    !HOLDS_BLANK_OR_CONTROL(request.target) && !request.host.empty() &&
                    !HOLDS_BLANK_OR_CONTROL(request.host) &&
                    request.host.find_first_of("/@") == std::string::npos;
    for (const TESK::HTTP_FIELD& field : request.fields) {
        accepted = accepted && IS_TOKEN(field.name) &&
                   field.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
    }
    // An empty text is the only sign of a refusal; an accepted request has at least its request
    // line.
    TESK_REQUIRE(text.empty() == !accepted);
    if (!accepted) return;

    const std::size_t head_end = text.find("\r\n\r\n");
    TESK_REQUIRE(head_end != std::string::npos);
    TESK_REQUIRE(text.substr(head_end + 4) == request.body);
    const std::vector<std::string> lines = SPLIT(text.substr(0, head_end), "\r\n");
    TESK_REQUIRE(lines[0] == request.method + " " + request.target + " HTTP/1.1");
    // A POST or PUT states its length even when the body is empty, as "Content-Length: 0". The
    // comparison is case-sensitive, so "post" without a body has no such line.
    const bool has_length =
        !request.body.empty() || request.method == "POST" || request.method == "PUT";
    // The request line and four fixed fields come first, then the caller's fields from index 5 in
    // their order, then Content-Length. Two fields and a body make 5 + 2 + 1 = 8 lines.
    TESK_REQUIRE(lines.size() == 5 + request.fields.size() + (has_length ? 1 : 0));
    for (const std::string& line : lines) {
        TESK_REQUIRE(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    }
    TESK_REQUIRE(lines[1].starts_with("Host: "));
    for (std::size_t i = 0; i < request.fields.size(); ++i) {
        TESK_REQUIRE(lines[5 + i] == request.fields[i].name + ": " + request.fields[i].value);
    }
    if (has_length) {
        TESK_REQUIRE(lines.back() == "Content-Length: " + std::to_string(request.body.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TESK::SOCKET& object = OBJECT();
    INPUT input(data, size);
    const std::uint8_t choice = input.BYTE();
    // Bit 0x10 is tested first and wins over bit 1. For a PUT_HTTP_REQUEST both are clear and bits
    // 1 to 3 pick the method: 0x06 gives 3, which is "Post".
    if ((choice & 0x10) != 0) {
        HTTP11_REQUEST(input);
    } else if ((choice & 1) != 0) {
        IRC_LOGIN(object, input);
    } else {
        HTTP_REQUEST(object, static_cast<std::uint8_t>((choice >> 1) % 8), input);
    }
    return 0;
}
