// The run's mode: the suites run once with objects paced (the default), once
// unpaced (TESKNET_TEST_UNPACED in the environment) and once with every
// object on an engine (TESKNET_TEST_ENGINE); see CMakeLists.txt.
#pragma once

#include <cstdlib>

namespace TESK_TEST {

inline bool UNPACED_RUN() {
    return std::getenv("TESKNET_TEST_UNPACED") != nullptr;
}

// Skips a test that states the pace itself when the run is unpaced.
#define TESK_TEST_PACED_ONLY() \
    if (::TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "states the paced design"

// The run with every object on one engine of the process's
// (TESKNET_TEST_ENGINE; see CMakeLists.txt).
inline bool ENGINE_RUN() {
    return std::getenv("TESKNET_TEST_ENGINE") != nullptr;
}

// Skips a test about the threads of an object with workers of its own when
// every object is on the engine.
#define TESK_TEST_OWN_WORKERS_ONLY(why) \
    if (::TESK_TEST::ENGINE_RUN()) GTEST_SKIP() << "an engine object has no worker: " << why

// Skips a test of another program (one the suite starts) outside the
// default run. The mode is set through the test seams of the library this
// process links; the programs link it without them, so in another run they
// would do exactly what they do in the default one.
#define TESK_TEST_DEFAULT_RUN_ONLY()                             \
    if (::TESK_TEST::UNPACED_RUN() || ::TESK_TEST::ENGINE_RUN()) \
    GTEST_SKIP() << "tests another program, which the run's mode does not reach"

}  // namespace TESK_TEST
