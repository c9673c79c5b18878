// The run's mode: the suites run once with objects paced (the default) and
// once unpaced (TESKNET_TEST_UNPACED in the environment; see CMakeLists.txt).
#pragma once

#include <cstdlib>

namespace TESK_TEST {

inline bool UNPACED_RUN() {
    return std::getenv("TESKNET_TEST_UNPACED") != nullptr;
}

// Skips a test that states the pace itself when the run is unpaced.
#define TESK_TEST_PACED_ONLY() \
    if (::TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "states the paced design"

}  // namespace TESK_TEST
