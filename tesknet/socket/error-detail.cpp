// ERROR_DETAIL: the cause of the last failed opening or of the connection's
// end, recorded where it happens and put into words when asked for.
#include "tesknet/platform/platform.h"
#include "tesknet/socket.h"

namespace TESK {
namespace {

// " (the system's text)", or nothing when there is none.
std::string SYSTEM_PART(std::int32_t code) {
    const std::string text = PLATFORM::ERROR_MESSAGE(code);
    return text.empty() ? std::string() : " (" + text + ")";
}

// Names the target by the most specific form given: the endpoint, then a non-empty host name, then
// the IPv4 number. The port is taken from `tried.port` in each case.
std::string PLACE(const SOCKET::OPENING& tried) {
    const std::string port = std::to_string(tried.port);
    if (tried.endpoint != nullptr) {
        const std::string text = ENDPOINT_TEXT(*tried.endpoint);  // {address: A, port: P}
        // The prefix "{address: " is 10 characters long, so the address starts at index 10. For an
        // address of 7 characters the search finds the comma at 17, and 17 - 10 gives the count.
        return text.substr(10, text.find(", port: ") - 10) + " port " + port;
    }
    if (tried.host != nullptr && !tried.host->empty()) return *tried.host + " port " + port;
    return PLATFORM::IPV4_TO_DOTTED(tried.ipv4) + " port " + port;
}

// `result` names the step that failed and picks the sentence; `code` refines it only for
// connecting and binding, and otherwise just supplies the bracketed system text.
std::string OPENING_TEXT(ERROR_CODE result, const SOCKET::OPENING& tried, std::int32_t code) {
    using PLATFORM::FAILURE;
    const FAILURE kind = PLATFORM::FAILURE_KIND(code);
    switch (result) {
        case ERROR_RESOLVE: {
            const std::string host = tried.host != nullptr ? *tried.host : std::string();
            // A failed lookup is explained by the resolver's own text, so `code` is not used here.
            const std::string resolver = PLATFORM::LOOKUP_FAILURE();
            return "name not found: \"" + host + "\"" +
                   (resolver.empty() ? std::string() : " (" + resolver + ")");
        }
        case ERROR_CONNECT:
            // Tested before the failure kind, so port 0 gets this answer whatever the system code
            // says.
            if (tried.port == 0) return "bad port: 0 is no port to connect to";
            if (kind == FAILURE::REFUSED) return "refused by " + PLACE(tried) + SYSTEM_PART(code);
            if (kind == FAILURE::TIMED_OUT) {
                return std::string(tried.action) + " " + PLACE(tried) + " timed out" +
                       SYSTEM_PART(code);
            }
            if (kind == FAILURE::UNREACHABLE)
                return "no route to " + PLACE(tried) + SYSTEM_PART(code);
            return std::string(tried.action) + " " + PLACE(tried) + " failed" + SYSTEM_PART(code);
        case ERROR_BIND:
            if (kind == FAILURE::ADDRESS_IN_USE) {
                return "port " + std::to_string(tried.port) + " is in use" + SYSTEM_PART(code);
            }
            return "binding " + PLACE(tried) + " failed" + SYSTEM_PART(code);
        case ERROR_LISTEN:
            return "listening on " + PLACE(tried) + " failed" + SYSTEM_PART(code);
        case ERROR_INIT:
            return "no socket could be made" + SYSTEM_PART(code);
        case ERROR_REUSE:
            return "setting address reuse failed" + SYSTEM_PART(code);
        default:
            return ERROR_TEXT(result);
    }
}

std::string ENDING_TEXT(const SOCKET::ENDING& ending) {
    using CAUSE = SOCKET::END_CAUSE;
    const std::string system = SYSTEM_PART(ending.system_code);
    switch (ending.cause) {
        case CAUSE::CALL:
            return "closed by CLOSE";
        case CAUSE::PEER_CLOSED:
            return "the peer closed the connection";
        case CAUSE::RESET:
            return "reset by the peer" + system;
        case CAUSE::PORT_UNREACHABLE:
            return "port unreachable: the peer's system refused a datagram" + system;
        case CAUSE::RECEIVE_FAILED:
            return "a receive failed" + system;
        case CAUSE::SEND_FAILED:
            return "a send failed" + system;
        case CAUSE::NO_MEMORY:
            return "out of memory for received bytes";
        case CAUSE::NONE:
            break;
    }
    // An empty text stands for no recorded ending; ERROR_DETAIL then reports refused datagrams
    // alone, or nothing.
    return {};
}

}  // namespace

std::string SOCKET::ERROR_DETAIL() {
    try {
        ENDING ended{END_CAUSE::NONE, 0};
        std::string failure;
        // Both values are copied under the lock and worded after it is released. GET gives null
        // while nothing has been recorded, which leaves the ending at NONE.
        if (SOCKET_PARTS::FAILURE_DETAIL* detail = channel.detail.GET()) {
            SCOPED_LOCK lock(detail->mutex);
            ended = detail->last_ending;
            failure = detail->opening_failure;
        }
        // A failed opening takes precedence over the connection's ending.
        const std::string cause = failure.empty() ? ENDING_TEXT(ended) : failure;
        const std::uint32_t refused = outbound.sends_refused.load();
        if (refused == 0) return cause;
        const std::string dropped =
            std::to_string(refused) + (refused == 1 ? " datagram" : " datagrams") +
            " refused by the system and dropped" + SYSTEM_PART(outbound.last_refusal.load());
        // After a CLOSE with two refused datagrams this reads "closed by CLOSE; 2 datagrams
        // refused by the system and dropped", followed by the system's text if there is one.
        return cause.empty() ? dropped : cause + "; " + dropped;
    } catch (...) {
        return {};  // out of memory for the text itself
    }
}

// Each call replaces the whole record: the ending is overwritten, and a null `failure` erases the
// text of an earlier failed opening, which would otherwise keep hiding the ending.
void SOCKET::NOTE_DETAIL(const std::string* failure, ENDING ended) {
    const bool nothing = failure == nullptr && ended.cause == END_CAUSE::NONE;
    // Recording nothing must not allocate, so only a real cause makes the detail object.
    SOCKET_PARTS::FAILURE_DETAIL* detail = nothing ? channel.detail.GET() : channel.detail.MAKE();
    if (detail == nullptr) return;  // nothing said yet, or no memory to say it
    SCOPED_LOCK lock(detail->mutex);
    detail->last_ending = ended;
    if (failure == nullptr) {
        detail->opening_failure.clear();
        return;
    }
    try {
        detail->opening_failure = *failure;
    } catch (...) {
        // A failed copy can leave the previous text in place; clearing it keeps an old failure
        // from being reported as this one.
        detail->opening_failure.clear();
    }
}

// Wording the refusal may run out of memory; that loses only the detail, and the caller still gets
// `code`.
ERROR_CODE SOCKET::REFUSE_OPEN(ERROR_CODE code) {
    try {
        const std::string text = ENGINE_GONE()
                                     ? "its engine was destroyed: nothing would move its bytes"
                                     : "already open: CLOSE it before opening again";
        NOTE_DETAIL(&text, ENDING{END_CAUSE::NONE, 0});
    } catch (...) {
    }
    return code;
}

ERROR_CODE SOCKET::STORE_OPENED(ERROR_CODE result, std::int32_t fresh,
                                std::atomic<std::int32_t>& field, ERROR_CODE refused,
                                std::int32_t opened_kind, const OPENING& tried) {
    if (result != ERROR_NONE) {
        // Read before any text is built, since later calls could replace the system's last error.
        const std::int32_t code = PLATFORM::LAST_ERROR();
        try {
            const std::string text = OPENING_TEXT(result, tried, code);
            NOTE_DETAIL(&text, ENDING{END_CAUSE::NONE, 0});
        } catch (...) {
        }
        return result;
    }
    if (!STORE_FRESH(field, fresh, opened_kind)) {
        // The descriptor was not taken over by `field`, so it still belongs to this call and would
        // leak if left open.
        CLOSE_HANDLE(fresh);
        return REFUSE_OPEN(refused);
    }
    // Success wipes the previous failure and ending, so ERROR_DETAIL does not describe an earlier
    // attempt.
    NOTE_DETAIL(nullptr, ENDING{END_CAUSE::NONE, 0});
    // The address, not the value, tells which field was filled: a connection is announced through
    // TELL_OPENED, while a listener only needs the workers woken.
    if (&field == &handle) {
        TELL_OPENED();
    } else {
        WAKE_WORKERS();
    }
    return ERROR_NONE;
}

}  // namespace TESK
