// The byte classes of HTTP's grammar, and ASCII case folding (never the
// locale's).
#pragma once

#include <cstdint>
#include <string>

namespace TESK::HTTP_ASCII {

inline bool IS_DIGIT(char c) {
    return c >= '0' && c <= '9';
}

inline bool IS_ALPHA(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// tchar: the bytes of methods, field names and transfer codings.
inline bool IS_TOKEN(char c) {
    if (IS_DIGIT(c) || IS_ALPHA(c)) return true;
    for (const char other : std::string("!#$%&'*+-.^_`|~")) {
        if (c == other) return true;
    }
    return false;
}

// The bytes of a reason phrase or a field value: blanks, visible ASCII and
// every byte from 128 up.
inline bool IS_FIELD_BYTE(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= ' ' && byte != 127);
}

inline char LOWER(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LOWER(std::string text) {
    for (char& c : text) c = LOWER(c);
    return text;
}

inline bool SAME_IGNORING_CASE(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LOWER(a[i]) != LOWER(b[i])) return false;
    }
    return true;
}

inline bool IS_TOKEN(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IS_TOKEN(c)) return false;
    }
    return true;
}

// Bytes that would end a request line or a URL early, or smuggle in a field.
inline bool HOLDS_BLANK_OR_CONTROL(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 127) return true;
    }
    return false;
}

// The port a URL of the scheme means when it names none.
inline std::uint16_t DEFAULT_PORT(std::int32_t tls) {
    return tls != 0 ? 443 : 80;
}

// Without leading and trailing blanks (SP, HTAB).
inline std::string TRIMMED(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace TESK::HTTP_ASCII
