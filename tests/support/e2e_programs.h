// The programs the end-to-end tests run and the command that starts them:
// those this build names (tests/CMakeLists.txt), unless the environment names
// others. .ci/windows.sh so runs the Linux build's tests on the Windows
// build's programs under Wine.
#pragma once

#include <cstdlib>
#include <string>

namespace TESK_TEST {

// `variable` from the environment when set there, `built` otherwise.
inline std::string E2E_SETTING(const char* variable, const char* built) {
    const char* given = std::getenv(variable);
    return given != nullptr ? given : built;
}

// The launcher the programs run under ("" for none): TESKNET_E2E_LAUNCHER.
inline std::string E2E_LAUNCHER() {
    return E2E_SETTING("TESKNET_E2E_LAUNCHER", TESKNET_E2E_LAUNCHER);
}

// dns_check's path: TESKNET_E2E_DNS_CHECK.
inline std::string DNS_CHECK_PROGRAM() {
    return E2E_SETTING("TESKNET_E2E_DNS_CHECK", TESKNET_DNS_CHECK_PATH);
}

// http_fetch's path: TESKNET_E2E_HTTP_FETCH.
inline std::string HTTP_FETCH_PROGRAM() {
    return E2E_SETTING("TESKNET_E2E_HTTP_FETCH", TESKNET_HTTP_FETCH_PATH);
}

}  // namespace TESK_TEST
