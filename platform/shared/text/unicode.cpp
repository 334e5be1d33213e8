/*
 * Converts text between UTF-8 and UTF-16 and cuts UTF-16 to fit a caller's buffer. Malformed input
 * does not stop a conversion: the bad part becomes U+FFFD and reading goes on after it. Both
 * directions go through a 32-bit code point, and no state is kept between calls.
 */
#include "platform/shared/text/unicode.h"

#include <cstring>

namespace text {

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes: four bytes make
    // two units at most.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char lead = *p;
        std::uint32_t cp = 0;
        int extra = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++p;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // min is the smallest value that needs this length, so a longer spelling of a smaller
            // value is caught below.
            cp = lead & 0x1Fu, extra = 1, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0Fu, extra = 2, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07u, extra = 3, min = 0x10000;
        } else {
            out.push_back(REPLACEMENT);
            ++p;
            continue;
        }
        int taken = 0;
        // E2 82 AC starts with cp 0x2, then becomes 0x82, then 0x20AC. The end check comes before
        // the read, so a sequence cut by the end of the text stays in bounds.
        while (taken < extra && p + 1 + taken < end && (p[1 + taken] & 0xC0) == 0x80) {
            cp = (cp << 6) | (p[1 + taken] & 0x3Fu);
            ++taken;
        }
        // A cut or over-long sequence, a surrogate or a value past U+10FFFF is
        // one replacement for what was consumed.
        if (taken < extra || cp < min || cp > MAX_CODE_POINT || is_surrogate(cp)) {
            out.push_back(REPLACEMENT);
            // The byte that broke the sequence is not consumed: E2 41 gives U+FFFD and then "A".
            p += 1 + taken;
            continue;
        }
        p += 1 + extra;
        if (cp >= 0x10000) {
            out.push_back(high_surrogate_of(cp));
            out.push_back(low_surrogate_of(cp));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void append_utf16_as_utf8(std::string& out, const WideChar* text, const WideChar* end) {
    if (text == nullptr) {
        out += "(null)";
        return;
    }
    for (const WideChar* p = text; end ? p < end : *p != 0; ++p) {
        std::uint32_t unit = static_cast<std::uint16_t>(*p);
        if (is_high_surrogate(unit)) {
            // With no end given, p[1] may be read because *p is not zero, so the terminator is at
            // p + 1 at the latest.
            bool has_next = end ? p + 1 < end : p[1] != 0;
            std::uint32_t next = has_next ? static_cast<std::uint16_t>(p[1]) : 0;
            if (is_low_surrogate(next)) {
                append_utf8(out, combine_surrogates(unit, next));
                // Skips the low half; the loop's own step then passes the high one.
                ++p;
                continue;
            }
            append_utf8(out, REPLACEMENT);
        } else if (is_low_surrogate(unit)) {
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, unit);
        }
    }
}

std::string utf16_to_utf8(const WideChar* text) {
    std::string out;
    append_utf16_as_utf8(out, text, nullptr);
    return out;
}

std::uint32_t copy_wide_cut(const std::u16string& text, char16_t* buffer, std::uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) return static_cast<std::uint32_t>(text.size() + 1);
    std::size_t units = text.size();
    // Capacity is at least 1 here, so the subtraction cannot wrap. With capacity 4 and "ab" plus a
    // pair, units goes from 4 to 3, then to 2 as text[2] is a high half; 3 is returned.
    if (units > capacity - 1) {
        units = capacity - 1;
        // Never leave the first half of a pair without its second.
        if (units > 0 && is_high_surrogate(text[units - 1])) --units;
    }
    std::memcpy(buffer, text.data(), units * sizeof(char16_t));
    buffer[units] = 0;
    return static_cast<std::uint32_t>(units + 1);
}

}  // namespace text
