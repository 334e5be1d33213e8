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

// Whether a code point is one that text from a token never shows as it is:
// a control (general category Cc: C0, DEL, C1), a line or paragraph
// separator (Zl, Zp), a bidi control (Bidi_Control) or a character that is
// invisible where it is not understood (Default_Ignorable_Code_Point: soft
// hyphen, zero-width characters, word joiner and invisible operators,
// variation selectors, tag characters, ...). The set is Unicode's own,
// in hidden_characters.inc, made by scripts/unicode-hidden-characters.
bool is_unprintable(char32_t code_point);

// Every such character replaced by one U+FFFD (a pair of surrogates for one
// past U+FFFF by a single unit); an unpaired surrogate is left as it is, for
// the conversion to UTF-8 to replace.
std::u16string printable(std::u16string text);
// UTF-8 in, UTF-8 out: invalid sequences become U+FFFD as well, so no raw
// byte of 0x80 and up (an 8-bit C1 control to some terminals) gets through.
std::string printable_utf8(std::string_view utf8);
// The platform's wide text, up to its zero unit, appended as UTF-8 with the
// same characters replaced: the report's wide lines show only what the store
// gave, on either platform.
void append_printable_as_utf8(std::string& out, const WideChar* text);

}  // namespace text
