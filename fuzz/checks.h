// Checks the fuzz targets share. A failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shared/text/unicode.h"

#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz {

using text::is_high_surrogate;
using text::is_low_surrogate;

// Every high surrogate followed by a low one, no low one on its own.
inline bool valid_utf16(const char16_t* units, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (is_high_surrogate(units[i])) {
            if (i + 1 >= count || !is_low_surrogate(units[i + 1])) return false;
            ++i;
        } else if (is_low_surrogate(units[i])) {
            return false;
        }
    }
    return true;
}

inline bool valid_utf16(const std::u16string& text) { return valid_utf16(text.data(), text.size()); }

// Well-formed UTF-8 as RFC 3629 has it: shortest forms only, no surrogates,
// nothing past U+10FFFF. Written from the table, independently of the
// decoder under test.
inline bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    while (p < end) {
        unsigned char b = *p;
        std::size_t left = static_cast<std::size_t>(end - p);
        if (b <= 0x7F) {
            p += 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (left < 2 || !continuation(p[1])) return false;
            p += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
            if (b == 0xE0 && p[1] < 0xA0) return false;  // over-long
            if (b == 0xED && p[1] > 0x9F) return false;  // surrogate
            p += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
            if (b == 0xF0 && p[1] < 0x90) return false;  // over-long
            if (b == 0xF4 && p[1] > 0x8F) return false;  // past U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace fuzz
