// Name lookup that counts against a connect time-out.
#include "tesknet/net/resolve-within.h"

#include "tesknet/platform/platform.h"

namespace TESK {

ERROR_CODE RESOLVE_WITHIN(std::int32_t& ipv4, const std::string& host, double& timeout_seconds) {
    const double start = PLATFORM::NOW_SECONDS();
    ipv4 = RESOLVE(host);
    if (ipv4 == -1) return ERROR_RESOLVE;
    if (timeout_seconds > 0) {
        timeout_seconds -= PLATFORM::NOW_SECONDS() - start;
        if (timeout_seconds <= 0) {
            PLATFORM::SET_TIMED_OUT();
            return ERROR_CONNECT;
        }
    }
    return ERROR_NONE;
}

}  // namespace TESK
