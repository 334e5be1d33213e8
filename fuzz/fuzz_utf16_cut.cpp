// UTF-8 to UTF-16, the cut into a caller's buffer, and back to UTF-8 on the
// console.
//
// Input: one mode byte, two bytes of capacity (little-endian), then the text.
// Mode bit 0 clear: the text is UTF-8 and goes through utf8_to_utf16. Set: the
// text is UTF-16LE units taken as they are, lone surrogates included, as a
// token's own data could reach copy_wide_cut and the console.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.h"
#include "cut_check.h"
#include "platform/shared/text/unicode.h"

namespace {

// The text before the first zero unit: what utf16_to_utf8 reads.
std::u16string up_to_zero(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

void check_console(const std::u16string& text) {
    const std::string utf8 = text::utf16_to_utf8(text.c_str());
    FUZZ_CHECK(fuzz::valid_utf8(utf8));
    // Valid UTF-16 converts without loss.
    const std::u16string head = up_to_zero(text);
    if (fuzz::valid_utf16(head)) FUZZ_CHECK(text::utf8_to_utf16(utf8) == head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool raw_units = (data[0] & 1) != 0;
    const unsigned capacity_seed = data[1] | (data[2] << 8);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

    std::u16string text;
    if (raw_units) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
    } else {
        text = text::utf8_to_utf16(bytes);
        FUZZ_CHECK(fuzz::valid_utf16(text));
        // Well-formed UTF-8 survives the round trip exactly (up to a NUL,
        // where the console's conversion stops).
        if (fuzz::valid_utf8(bytes)) {
            const std::string_view head = bytes.substr(0, bytes.find('\0'));
            FUZZ_CHECK(text::utf16_to_utf8(text.c_str()) == head);
        } else {
            FUZZ_CHECK(text.find(u'\uFFFD') != std::u16string::npos);
        }
    }

    // Capacities around the text's length, where the cut happens.
    const DWORD capacity = static_cast<DWORD>(capacity_seed % (text.size() + 3));
    const std::u16string cut = fuzz::check_cut(text, capacity);
    check_console(text);
    check_console(cut);
    return 0;
}
