// The hook behind TESKNET_SEAM, in the library the tests link.
#include "tesknet/socket/test-seam.h"

#include <cstdlib>
#include <limits>

#include "tesknet/engine.h"

#if defined(TESKNET_TEST_SEAMS)
namespace TESK::SEAM {

std::atomic<HOOK> hook{nullptr};
std::atomic<bool> no_idle_recheck{false};
// Only the variable's presence counts, so setting it to 0 still gives 0 (unpaced); it is read
// once, as the library's statics are initialized.
std::atomic<std::int32_t> default_paced{std::getenv("TESKNET_TEST_UNPACED") != nullptr ? 0 : -1};
std::atomic<std::int32_t> receive_index_top{std::numeric_limits<std::int32_t>::max()};
std::atomic<std::int32_t> send_index_top{std::numeric_limits<std::int32_t>::max()};

ENGINE* DEFAULT_ENGINE() {
    // The first call decides for the whole process, a null result included; concurrent first
    // callers wait for that one initialization.
    static ENGINE* const engine =
        std::getenv("TESKNET_TEST_ENGINE") != nullptr ? new ENGINE(2) : nullptr;
    return engine;
}

}  // namespace TESK::SEAM
#endif
