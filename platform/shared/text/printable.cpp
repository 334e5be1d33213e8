/*
 * Replaces characters a terminal or viewer would act on. Both UTF-8 producers convert to UTF-16,
 * filter there through printable(), and encode the result, so one test decides for all text.
 */
#include "platform/shared/text/printable.h"

#include "platform/shared/text/unicode.h"

namespace text {

std::u16string printable(std::u16string text) {
    // Every character replaced is a single UTF-16 unit, none a surrogate.
    for (char16_t& unit : text) {
        // One unit for one unit, so the length stays: ESC followed by "[2J" becomes U+FFFD and
        // "[2J", which is then plain text.
        if (is_unprintable(unit)) unit = static_cast<char16_t>(REPLACEMENT);
    }
    return text;
}

std::string printable_utf8(std::string_view utf8) {
    std::u16string wide = printable(utf8_to_utf16(utf8));
    std::string out;
    append_utf16_as_utf8(out, reinterpret_cast<const WideChar*>(wide.data()),
                         reinterpret_cast<const WideChar*>(wide.data() + wide.size()));
    return out;
}

void append_printable_as_utf8(std::string& out, const WideChar* text) {
    if (text == nullptr) {
        append_utf16_as_utf8(out, nullptr, nullptr);
        return;
    }
    std::u16string units;
    for (const WideChar* p = text; *p != 0; ++p) units.push_back(static_cast<char16_t>(*p));
    units = printable(std::move(units));
    append_utf16_as_utf8(out, reinterpret_cast<const WideChar*>(units.data()),
                         reinterpret_cast<const WideChar*>(units.data() + units.size()));
}

}  // namespace text
