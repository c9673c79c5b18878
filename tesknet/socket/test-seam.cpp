// The hook behind TESKNET_SEAM, in the library the tests link.
#include "tesknet/socket/test-seam.h"

#if defined(TESKNET_TEST_SEAMS)
namespace TESK::SEAM {

std::atomic<HOOK> hook{nullptr};
std::atomic<bool> no_idle_recheck{false};

}  // namespace TESK::SEAM
#endif
