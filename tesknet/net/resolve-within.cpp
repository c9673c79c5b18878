// Name lookup that counts against a connect time-out.
#include "tesknet/net/resolve-within.h"

#include "tesknet/platform/platform.h"

namespace TESK {

namespace {

// Takes the lookup's time off a time-out above 0; ERROR_CONNECT when it used
// it up.
ERROR_CODE COUNT_LOOKUP(double start, double& timeout_seconds) {
    if (timeout_seconds > 0) {
        timeout_seconds -= PLATFORM::NOW_SECONDS() - start;
        if (timeout_seconds <= 0) {
            PLATFORM::SET_TIMED_OUT();
            return ERROR_CONNECT;
        }
    }
    return ERROR_NONE;
}

}  // namespace

ERROR_CODE RESOLVE_WITHIN(std::int32_t& ipv4, const std::string& host, double& timeout_seconds) {
    const double start = PLATFORM::NOW_SECONDS();
    ipv4 = RESOLVE(host);
    if (ipv4 == -1) return ERROR_RESOLVE;
    return COUNT_LOOKUP(start, timeout_seconds);
}

ERROR_CODE RESOLVE_ALL_WITHIN(std::vector<ENDPOINT>& found, const std::string& host,
                              std::uint16_t port, double& timeout_seconds) {
    const double start = PLATFORM::NOW_SECONDS();
    found = RESOLVE_ALL(host, port);
    if (found.empty()) return ERROR_RESOLVE;
    return COUNT_LOOKUP(start, timeout_seconds);
}

}  // namespace TESK
