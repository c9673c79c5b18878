// The order in which a connect race tries a name's addresses.
#pragma once

#include <vector>

#include "tesknet/endpoint.h"

namespace TESK::NET {

// The addresses interleaved by family as RFC 8305 section 4 describes, each
// family keeping the resolver's order, with one choice of our own: the first
// attempt goes to the first IPv4 address whenever there is one (the RFC
// starts with IPv6), so that a name keeps connecting to the endpoint it
// reached when only IPv4 was tried. Then the families alternate, IPv6
// first, and the longer family's rest follows.
std::vector<ENDPOINT> ATTEMPT_ORDER(const std::vector<ENDPOINT>& addresses);

}  // namespace TESK::NET
