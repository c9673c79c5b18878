// Name lookup that counts against a connect time-out.
#pragma once

#include <cstdint>
#include <string>

#include "tesknet/net.h"

namespace TESK {

// RESOLVE `host` into `ipv4`. ERROR_RESOLVE when it does not resolve. With
// `timeout_seconds` above 0 the time the lookup took is taken off it, and a
// lookup that used it all up gives ERROR_CONNECT: the system resolver cannot
// be cut short, but nothing is connected after the time-out has passed.
ERROR_CODE RESOLVE_WITHIN(std::int32_t& ipv4, const std::string& host, double& timeout_seconds);

// The same with RESOLVE_ALL: every address of `host` with `port`, both
// families, into `found`.
ERROR_CODE RESOLVE_ALL_WITHIN(std::vector<ENDPOINT>& found, const std::string& host,
                              std::uint16_t port, double& timeout_seconds);

}  // namespace TESK
