// Cutting host text before its path.
#include "tesknet/net.h"

namespace TESK {

std::string HOST_PART(const std::string& text) {
    return text.substr(0, text.find('/'));
}

}  // namespace TESK
