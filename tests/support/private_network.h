// A private network for tests that need names: a child process in network
// and mount namespaces of its own, with only loopback up (127.0.0.0/8 and
// ::1) and a hosts file of the test's over /etc/hosts.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace TESK_TEST {

// Runs `probe` in such a child and returns what it returned (0 for a pass;
// a probe that fails prints why to standard error and returns its own
// code), or empty when no namespace can be made here (always on Windows).
std::optional<int> RUN_IN_PRIVATE_NETWORK(const std::string& hosts,
                                          const std::function<int()>& probe);

}  // namespace TESK_TEST
