// The typed GET's one fatal check: its write position must stay inside the
// elements asked for.
#pragma once

#include <cstdint>

namespace TESK::TRANSFER {

// Returns when `current` lies below `end`; otherwise prints
// "tesknet-get-types(<line>): assertion failed at TESK.SOCKET.GET: current
// <@data_ + elems" and CR LF to stderr and ends the process with status 1.
// `line` names the overload: 64 (16-bit), 65 (32-bit), 66 (64-bit), 67 (8-bit).
void CHECK_WRITE_POSITION(const std::uint8_t* current, const std::uint8_t* end, int line);

}  // namespace TESK::TRANSFER
