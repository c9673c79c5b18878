// The order of a connect race's attempts.
#include "tesknet/net/attempt-order.h"

#include <cstddef>

namespace TESK::NET {

// Splits the addresses by family into two lists, then merges them by taking from each list in
// turn, so the resolver's order within a family survives.
std::vector<ENDPOINT> ATTEMPT_ORDER(const std::vector<ENDPOINT>& addresses) {
    std::vector<ENDPOINT> four;
    std::vector<ENDPOINT> six;
    for (const ENDPOINT& address : addresses) {
        if (address.family == ENDPOINT::IPV4) four.push_back(address);
        if (address.family == ENDPOINT::IPV6) six.push_back(address);
    }
    std::vector<ENDPOINT> order;
    order.reserve(four.size() + six.size());
    std::size_t next_four = 0;
    std::size_t next_six = 0;
    // With IPv4 A, B, C and IPv6 X the result is A, X, B, C; without IPv4 the loop starts with X.
    if (!four.empty()) order.push_back(four[next_four++]);
    while (next_four < four.size() || next_six < six.size()) {
        if (next_six < six.size()) order.push_back(six[next_six++]);
        if (next_four < four.size()) order.push_back(four[next_four++]);
    }
    return order;
}

}  // namespace TESK::NET
