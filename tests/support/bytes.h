// Byte strings as the tests pass them around.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sptest {

using Bytes = std::vector<unsigned char>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lower-case hexadecimal, two digits a byte.
inline std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The bytes of lower- or upper-case hexadecimal, two digits a byte;
// reading stops at the first character that is not one.
inline Bytes from_hex(std::string_view hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size() && digit(hex[i]) >= 0 && digit(hex[i + 1]) >= 0; i += 2) {
        out.push_back(static_cast<unsigned char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

}  // namespace sptest
