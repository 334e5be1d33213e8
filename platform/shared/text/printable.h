// Text that came from a token or a certificate, made safe for a terminal:
// control characters there could clear the screen, move the cursor, forge
// report lines or cut a name at a NUL; bidi controls could reorder the rest
// of a line in a bidi-aware viewer, invisible characters hide a difference,
// line separators break a line in an editor.
#pragma once

#include <string>
#include <string_view>

#include "platform/shared/text/unicode.h"

namespace text {

// C0 controls (U+0000-U+001F, NUL included), DEL (U+007F) and C1 controls
// (U+0080-U+009F).
constexpr bool is_control(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The bidi embeddings and overrides (U+202A-U+202E) and isolates
// (U+2066-U+2069), the zero-width characters and directional marks
// (U+200B-U+200F), the byte-order mark (U+FEFF) and the line and paragraph
// separators (U+2028, U+2029).
constexpr bool is_hiding_format(char32_t code_point) {
    return (code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069) ||
           (code_point >= 0x200B && code_point <= 0x200F) || code_point == 0xFEFF || code_point == 0x2028 ||
           code_point == 0x2029;
}

constexpr bool is_unprintable(char32_t code_point) { return is_control(code_point) || is_hiding_format(code_point); }

// Every control character and hiding format character replaced by U+FFFD.
std::u16string printable(std::u16string text);
// UTF-8 in, UTF-8 out: invalid sequences become U+FFFD as well, so no raw
// byte of 0x80 and up (an 8-bit C1 control to some terminals) gets through.
std::string printable_utf8(std::string_view utf8);
// The platform's wide text, up to its zero unit, appended as UTF-8 with the
// same characters replaced: the report's wide lines show only what the store
// gave, on either platform.
void append_printable_as_utf8(std::string& out, const WideChar* text);

}  // namespace text
