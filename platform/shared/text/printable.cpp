#include "platform/shared/text/printable.h"

#include <algorithm>
#include <iterator>

#include "platform/shared/text/unicode.h"

namespace text {
namespace {

struct Range {
    char32_t first, last;
};

constexpr Range HIDDEN[] = {
#include "platform/shared/text/hidden_characters.inc"
};

}  // namespace

bool is_unprintable(char32_t code_point) {
    // The first range that does not end before the code point.
    const Range* found = std::lower_bound(std::begin(HIDDEN), std::end(HIDDEN), code_point,
                                          [](const Range& range, char32_t cp) { return range.last < cp; });
    return found != std::end(HIDDEN) && found->first <= code_point;
}

std::u16string printable(std::u16string text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            char32_t code_point = combine_surrogates(unit, text[i + 1]);
            if (is_unprintable(code_point)) {
                out.push_back(static_cast<char16_t>(REPLACEMENT));
            } else {
                out.push_back(unit);
                out.push_back(text[i + 1]);
            }
            ++i;
            continue;
        }
        out.push_back(is_unprintable(unit) ? static_cast<char16_t>(REPLACEMENT) : unit);
    }
    return out;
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
