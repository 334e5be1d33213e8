#include "platform/shared/text/printable.h"

#include "platform/shared/text/unicode.h"

namespace text {

std::u16string printable(std::u16string text) {
    // Every control character is a single UTF-16 unit.
    for (char16_t& unit : text) {
        if (is_control(unit)) unit = static_cast<char16_t>(REPLACEMENT);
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

}  // namespace text
