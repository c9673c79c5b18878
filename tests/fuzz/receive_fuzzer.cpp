// The receive side on arbitrary bytes in arbitrary chunkings. The input is a
// script: chunks to feed into the receive buffer of an unopened object, as
// stream bytes or as datagrams (empty ones too) from one of several senders,
// interleaved with every kind of get, GET_DATAGRAM included. A model of the
// byte stream (what was fed and how much of it was taken) predicts each get,
// and the datagrams' positions in it predict each GET_DATAGRAM, so the target
// checks that every byte comes out exactly once and in order, that datagram
// boundaries and senders survive any mix of stream and datagram reads, that
// nothing waits forever on a closed object, and that no get allocates beyond
// what arrived.
//
// The object is never connected, so its workers idle and never touch the
// buffers; the target writes the fed bytes straight into the record under
// recv_mutex, within recv_capacity, as the receive worker would.
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tesknet/socket.h"

namespace {

thread_local bool fuzzing_thread = false;

}  // namespace

// The waiting gets pace themselves with 1 ms sleeps. Nothing but the fuzzing
// thread fills this object's buffer, so its sleeps are skipped; the idle
// workers and libFuzzer's own threads sleep as usual.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    if (fuzzing_thread) return 0;
    return static_cast<int>(::syscall(SYS_nanosleep, request, remaining));
}

namespace {

using TESK_FUZZ::INPUT;

TESK::SOCKET& OBJECT() {
    static auto* object = new TESK::SOCKET;  // lives as long as the process
    return *object;
}

// A datagram fed: where its bytes lie in the stream, and its sender.
struct FED_DATAGRAM {
    std::size_t begin;
    std::size_t end;
    std::uint16_t sender_port;
    bool taken_whole = false;  // an empty one, taken by GET_DATAGRAM
};

// What was fed, and how much of it the gets have removed.
struct STREAM {
    std::string fed;
    std::size_t taken = 0;
    std::vector<FED_DATAGRAM> datagrams;

    std::string PENDING() const { return fed.substr(taken); }
};

class RECEIVE_SCRIPT {
  public:
    explicit RECEIVE_SCRIPT(TESK::SOCKET& object) : object_(object) {
        TESK::SCOPED_LOCK lock(object_.recv_mutex);
        object_.recv_start.store(0);
        object_.recv_end.store(0);
        object_.recv_datagrams.CLEAR();
        object_.kind.store(2);  // datagram kind; never opened, so the workers idle
    }

    void RUN(INPUT& input) {
        while (!input.EMPTY()) {
            const std::uint8_t op = input.BYTE();
            switch (op % 8) {
                case 0:
                    if ((op & 0x80) != 0) {
                        const std::uint8_t sender = input.BYTE();
                        FEED(input.BYTES(input.BYTE() % 40), &sender);
                    } else {
                        FEED(input.BYTES(input.BYTE()));
                    }
                    break;
                case 1:
                    FEED(input.BYTES(input.WORD() & 0x1FFF));
                    break;
                case 2:
                    GET_RAW(input, (op & 0x80) != 0);
                    break;
                case 3:
                    TYPED_GET(input, (op & 0x80) != 0);
                    break;
                case 4:
                    STRINGS_GET(input, (op & 0x80) != 0);
                    break;
                case 5:
                    GET_UNTIL(input.BYTES(input.BYTE() % 5));
                    break;
                case 6:
                    if ((op & 0x80) != 0) {
                        GET_DATAGRAM();
                    } else {
                        GET_LINE();
                    }
                    break;
                case 7:
                    SKIP(static_cast<std::int8_t>(input.BYTE()) * 3);
                    break;
            }
            TESK_REQUIRE(object_.AVAILABLE() == static_cast<std::int32_t>(PENDING_SIZE()));
        }
        DRAIN();
    }

  private:
    std::size_t PENDING_SIZE() const { return stream_.fed.size() - stream_.taken; }

    // Bytes the last call removed, checked against the model and recorded.
    void TAKEN(std::int32_t before, std::size_t expected) {
        const std::int32_t removed = before - object_.AVAILABLE();
        TESK_REQUIRE(removed >= 0);
        TESK_REQUIRE(static_cast<std::size_t>(removed) == expected);
        stream_.taken += expected;
    }

    // Appends what fits within recv_capacity, moving unread bytes to the front
    // when the tail is too short, and records it as stream bytes or as one
    // datagram from sender port `sender`, as the receive worker does.
    void FEED(std::string chunk, const std::uint8_t* sender = nullptr) {
        TESK::SCOPED_LOCK lock(object_.recv_mutex);
        std::int32_t start = object_.recv_start.load();
        std::int32_t end = object_.recv_end.load();
        const auto size = static_cast<std::int32_t>(chunk.size());
        if (end + size > object_.recv_capacity && start > 0) {
            std::memmove(object_.recv_data, object_.recv_data + start,
                         static_cast<std::size_t>(end - start));
            end -= start;
            start = 0;
            object_.recv_start.store(start);
            object_.recv_end.store(end);
        }
        chunk.resize(static_cast<std::size_t>(std::min(size, object_.recv_capacity - end)));
        TESK::ADDRESS_RECORD from{};
        from.family = 2;
        if (sender != nullptr) {
            from.port = *sender;
            stream_.datagrams.push_back(
                FED_DATAGRAM{stream_.fed.size(), stream_.fed.size() + chunk.size(), *sender});
        }
        const TESK::ENDPOINT from_endpoint = TESK::RECORD_ENDPOINT(from);
        object_.recv_datagrams.RECORD(static_cast<std::int32_t>(chunk.size()),
                                      sender != nullptr ? &from_endpoint : nullptr,
                                      object_.AVAILABLE());
        std::memcpy(object_.recv_data + end, chunk.data(), chunk.size());
        object_.recv_end.store(end + static_cast<std::int32_t>(chunk.size()));
        stream_.fed += chunk;
    }

    void GET_RAW(INPUT& input, bool peek) {
        const std::int32_t len = static_cast<std::int16_t>(input.WORD()) % 5000;
        const std::string pending = stream_.PENDING();
        std::string bytes(static_cast<std::size_t>(std::max(len, 0)), '\0');
        const std::int32_t before = object_.AVAILABLE();
        const std::int32_t got = object_.GET_RAW(bytes.data(), len, peek ? 1 : 0);
        const bool fits = len > 0 && static_cast<std::size_t>(len) <= pending.size();
        TESK_REQUIRE(got == (fits ? len : 0));
        if (fits) TESK_REQUIRE(bytes == pending.substr(0, bytes.size()));
        TAKEN(before, fits && !peek ? bytes.size() : 0);
    }

    template <typename ELEMENT>
    void TYPED_GET_OF(std::int32_t elems, std::int32_t timeout, bool peek) {
        constexpr std::int32_t width = sizeof(ELEMENT);
        const std::string pending = stream_.PENDING();
        const std::int32_t wanted = std::max(elems, 0) * width;
        std::vector<ELEMENT> data(static_cast<std::size_t>(std::max(elems, 0)) + 1);
        std::int32_t count = elems;
        const std::int32_t before = object_.AVAILABLE();
        const std::int32_t got = object_.GET(data.data(), count, timeout, peek ? 1 : 0);
        const auto bytes = [&](std::size_t n) {
            return std::string(reinterpret_cast<const char*>(data.data()), n);
        };
        if (elems < 0) {
            TESK_REQUIRE(got == 0 && count == elems);
            TAKEN(before, 0);
            return;
        }
        const bool complete = static_cast<std::size_t>(wanted) <= pending.size();
        TESK_REQUIRE(got == (complete && wanted > 0 ? wanted : 0));
        // A waiting peek copies only once everything asked for is there.
        const bool partial_copy = !peek || timeout == -1;
        const std::size_t copied =
            complete ? static_cast<std::size_t>(wanted) : (partial_copy ? pending.size() : 0);
        if (complete || partial_copy) {
            TESK_REQUIRE(bytes(copied) == pending.substr(0, copied));
            const double elements = std::nearbyint(static_cast<double>(copied) / width);
            TESK_REQUIRE(count == static_cast<std::int32_t>(elements));
        } else {
            TESK_REQUIRE(count >= 0 && count <= elems);
        }
        TAKEN(before, peek ? 0 : copied);
    }

    void TYPED_GET(INPUT& input, bool peek) {
        const std::uint8_t shape = input.BYTE();
        const std::int32_t elems = static_cast<std::int16_t>(input.WORD()) % 1200;
        static constexpr std::int32_t timeouts[] = {-1, 0, 2, -7};
        const std::int32_t timeout = timeouts[(shape >> 2) % 4];
        switch (shape % 4) {
            case 0:
                TYPED_GET_OF<std::uint8_t>(elems, timeout, peek);
                break;
            case 1:
                TYPED_GET_OF<std::uint16_t>(elems, timeout, peek);
                break;
            case 2:
                TYPED_GET_OF<std::int32_t>(elems, timeout, peek);
                break;
            case 3:
                TYPED_GET_OF<std::int64_t>(elems, timeout, peek);
                break;
        }
    }

    // The string-array stream parsed from the pending bytes: the strings that
    // are complete, the bytes they span, and whether all `count` are there.
    struct PARSED {
        std::vector<std::string> strings;
        std::size_t span = 0;
        bool complete = true;
    };

    static PARSED PARSE(const std::string& pending, std::int32_t count) {
        PARSED parsed;
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t length = 0;
            if (pending.size() - parsed.span < 4) {
                parsed.complete = false;
                break;
            }
            std::memcpy(&length, pending.data() + parsed.span, 4);
            if (length < 0 || pending.size() - parsed.span - 4 < static_cast<std::size_t>(length)) {
                parsed.complete = false;
                break;
            }
            parsed.strings.push_back(
                pending.substr(parsed.span + 4, static_cast<std::size_t>(length)));
            parsed.span += 4 + static_cast<std::size_t>(length);
        }
        return parsed;
    }

    void STRINGS_GET(INPUT& input, bool peek) {
        const std::uint8_t shape = input.BYTE();
        const std::int32_t count = (shape & 0x80) != 0 ? -1 : shape % 4;
        // Positive time-outs are generous: a slow sanitized call must not
        // overrun one and turn a complete read into a false result.
        static constexpr std::int32_t timeouts[] = {-1, 0, 1000, -7};
        const std::int32_t timeout = timeouts[(shape >> 2) % 4];
        const std::string pending = stream_.PENDING();
        const PARSED parsed = PARSE(pending, count);
        std::vector<std::string> strings(4, "untouched");
        const std::int32_t before = object_.AVAILABLE();
        const std::int32_t got = object_.GET(strings.data(), count, timeout, peek ? 1 : 0);
        TESK_REQUIRE(got == (parsed.complete ? -1 : 0));
        for (std::size_t i = 0; i < strings.size(); ++i) {
            TESK_REQUIRE(strings[i].capacity() <= 2 * pending.size() + 64);
            if (static_cast<std::int32_t>(i) >= std::max(count, 0)) {
                TESK_REQUIRE(strings[i] == "untouched");
            }
        }
        if (parsed.complete || !peek) {
            for (std::size_t i = 0; i < parsed.strings.size(); ++i) {
                TESK_REQUIRE(strings[i] == parsed.strings[i]);
            }
        }
        if (peek || parsed.complete) {
            TAKEN(before, peek ? 0 : parsed.span);
            return;
        }
        // A broken or cut-short string: its length, and maybe its bytes, are
        // gone; everything before it went out as strings.
        const std::int32_t removed = before - object_.AVAILABLE();
        TESK_REQUIRE(static_cast<std::size_t>(removed) >= parsed.span);
        TESK_REQUIRE(static_cast<std::size_t>(removed) <= pending.size());
        TAKEN(before, static_cast<std::size_t>(removed));
    }

    void GET_UNTIL(const std::string& delimiter) {
        const std::string pending = stream_.PENDING();
        const std::size_t found = delimiter.empty() ? std::string::npos : pending.find(delimiter);
        const std::string expected =
            found == std::string::npos ? pending : pending.substr(0, found + delimiter.size());
        const std::int32_t before = object_.AVAILABLE();
        TESK_REQUIRE(object_.GET_UNTIL(delimiter) == expected);
        TAKEN(before, expected.size());
    }

    void GET_LINE() {
        const std::string pending = stream_.PENDING();
        const std::size_t found = pending.find("\r\n");
        const std::int32_t before = object_.AVAILABLE();
        const std::string line = object_.GET_LINE();
        if (found == std::string::npos) {
            TESK_REQUIRE(line == pending);
            TAKEN(before, pending.size());
        } else {
            TESK_REQUIRE(line == pending.substr(0, found));
            TAKEN(before, found + 2);
        }
    }

    // The message at the front: the first datagram not yet read past (a
    // non-empty one ends behind what was taken; an empty one lies at or
    // behind it), or the stream bytes in front of it.
    void GET_DATAGRAM() {
        FED_DATAGRAM* next = nullptr;
        for (FED_DATAGRAM& d : stream_.datagrams) {
            const bool passed = d.begin == d.end ? d.begin < stream_.taken || d.taken_whole
                                                 : d.end <= stream_.taken;
            if (!passed) {
                next = &d;
                break;
            }
        }
        std::size_t end = stream_.fed.size();
        bool datagram = false;
        if (next != nullptr && next->begin <= stream_.taken) {
            end = next->end;
            datagram = true;
        } else if (next != nullptr) {
            end = next->begin;
        }
        const bool any = datagram || end > stream_.taken;
        std::string message = "untouched";
        TESK::ADDRESS_RECORD from{};
        from.port = 0xFFFF;
        const std::int32_t before = object_.AVAILABLE();
        TESK_REQUIRE(object_.GET_DATAGRAM(message, &from, -1) == (any ? -1 : 0));
        if (!any) {
            TESK_REQUIRE(message == "untouched" && from.port == 0xFFFF);
            TAKEN(before, 0);
            return;
        }
        TESK_REQUIRE(message == stream_.fed.substr(stream_.taken, end - stream_.taken));
        TESK_REQUIRE(from.port == (datagram ? next->sender_port : 0));
        if (datagram && next->begin == next->end) next->taken_whole = true;
        TAKEN(before, message.size());
    }

    void SKIP(std::int32_t n) {
        const bool fits = n >= 0 && static_cast<std::size_t>(n) <= PENDING_SIZE();
        const std::int32_t before = object_.AVAILABLE();
        TESK_REQUIRE(object_.SKIP(n) == (fits ? -1 : 0));
        TAKEN(before, fits ? static_cast<std::size_t>(n) : 0);
    }

    // Whatever is left comes out in one piece; then the whole fed stream has.
    void DRAIN() {
        const std::string pending = stream_.PENDING();
        std::string rest(pending.size(), '\0');
        const auto size = static_cast<std::int32_t>(rest.size());
        const std::int32_t before = object_.AVAILABLE();
        if (size > 0) TESK_REQUIRE(object_.GET_RAW(rest.data(), size, 0) == size);
        TESK_REQUIRE(rest == pending);
        TAKEN(before, pending.size());
        TESK_REQUIRE(stream_.taken == stream_.fed.size());
        TESK_REQUIRE(object_.AVAILABLE() == 0);
        TESK::SCOPED_LOCK lock(object_.recv_mutex);
        TESK_REQUIRE(object_.recv_capacity == 4096);
    }

    TESK::SOCKET& object_;
    STREAM stream_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing_thread = true;
    INPUT input(data, size);
    RECEIVE_SCRIPT script(OBJECT());
    script.RUN(input);
    return 0;
}
