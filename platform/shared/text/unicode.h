// Text conversion between the token's UTF-8 and the platform's UTF-16, and
// the cut copy into a caller's fixed-size buffer. Built on both platforms:
// the console converts wide report lines with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

namespace text {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// UTF-16 surrogates: a high half (D800-DBFF) then a low half (DC00-DFFF)
// stand for one code point past U+FFFF.
constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool is_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr char32_t combine_surrogates(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
constexpr char16_t high_surrogate_of(char32_t code_point) {
    return static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
}
constexpr char16_t low_surrogate_of(char32_t code_point) {
    return static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
}

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8, unpaired surrogates as U+FFFD: units [text, end), or up
// to a zero unit when end is null. A null text is "(null)", as printf has it.
void append_utf16_as_utf8(std::string& out, const WideChar* text, const WideChar* end);
// The same up to a zero unit.
std::string utf16_to_utf8(const WideChar* text);

// Copies into a caller's buffer of capacity units: cut to capacity - 1 units,
// never between the halves of a surrogate pair, always terminated. Returns
// the units written with the terminator; with no buffer, the units needed.
std::uint32_t copy_wide_cut(const std::u16string& text, char16_t* buffer, std::uint32_t capacity);

}  // namespace text
