// Text that came from a token or a certificate, made safe for a terminal:
// control characters there could clear the screen, move the cursor, forge
// report lines or cut a name at a NUL.
#pragma once

#include <string>
#include <string_view>

namespace text {

// C0 controls (U+0000-U+001F, NUL included), DEL (U+007F) and C1 controls
// (U+0080-U+009F).
constexpr bool is_control(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// Every control character replaced by U+FFFD.
std::u16string printable(std::u16string text);
// UTF-8 in, UTF-8 out: invalid sequences become U+FFFD as well, so no raw
// byte of 0x80 and up (an 8-bit C1 control to some terminals) gets through.
std::string printable_utf8(std::string_view utf8);

}  // namespace text
