// Shared by the fuzz targets: reading a fuzzer's input as a sequence of
// small fields, and failing loudly when an invariant breaks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace TESK_FUZZ {

// Aborts, so that libFuzzer records the input as a crash, when `holds` is
// false.
inline void REQUIRE(bool holds, const char* what, int line) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken (line %d): %s\n", line, what);
    std::abort();
}

#define TESK_REQUIRE(condition) ::TESK_FUZZ::REQUIRE((condition), #condition, __LINE__)

// The input, consumed from the front; past its end every field reads as zero
// bytes, so any input decodes.
class INPUT {
  public:
    INPUT(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool EMPTY() const { return at_ >= size_; }

    std::uint8_t BYTE() { return at_ < size_ ? data_[at_++] : 0; }

    // Two bytes, little-endian.
    std::uint16_t WORD() {
        const std::uint16_t low = BYTE();
        return static_cast<std::uint16_t>(low | (BYTE() << 8));
    }

    // Up to `count` bytes: fewer when the input ends first.
    std::string BYTES(std::size_t count) {
        count = std::min(count, size_ - std::min(at_, size_));
        std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
        at_ += count;
        return bytes;
    }

    // A field with a two-byte length in front.
    std::string FIELD() { return BYTES(WORD()); }

    // Everything not consumed yet.
    std::string REST() { return BYTES(size_); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace TESK_FUZZ
