// The contract of text::copy_wide_cut, checked for one text and capacity.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "checks.h"
#include "platform/platform.h"
#include "platform/shared/text/unicode.h"

namespace fuzz {

constexpr char16_t UNTOUCHED = 0xBEEF;

// Copies text into a heap buffer of exactly capacity units (so that ASan sees
// any write past it) and returns what was written, without the terminator.
inline std::u16string check_cut(const std::u16string& text, DWORD capacity) {
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    FUZZ_CHECK(text::copy_wide_cut(text, nullptr, capacity) == needed);

    std::unique_ptr<char16_t[]> buffer(new char16_t[capacity]);
    for (DWORD i = 0; i < capacity; ++i) buffer[i] = UNTOUCHED;
    const DWORD written = text::copy_wide_cut(text, buffer.get(), capacity);
    if (capacity == 0) {
        // Nothing to write into: the size query.
        FUZZ_CHECK(written == needed);
        return {};
    }

    FUZZ_CHECK(written >= 1 && written <= capacity);
    const std::size_t units = written - 1;
    FUZZ_CHECK(buffer[units] == 0);
    FUZZ_CHECK(std::memcmp(buffer.get(), text.data(), units * sizeof(char16_t)) == 0);
    for (DWORD i = written; i < capacity; ++i) FUZZ_CHECK(buffer[i] == UNTOUCHED);

    if (text.size() < capacity) {
        FUZZ_CHECK(units == text.size());
    } else {
        // Cut: to the last unit that fits, or one less to keep a pair whole.
        FUZZ_CHECK(units == capacity - 1 || (units + 2 == capacity && is_high_surrogate(text[units])));
        FUZZ_CHECK(units == 0 || !(is_high_surrogate(text[units - 1]) && is_low_surrogate(text[units])));
    }
    // From well-formed text, a well-formed prefix: no high half left at the
    // end. (A lone high surrogate of a malformed text may stay, as it came.)
    if (valid_utf16(text)) {
        FUZZ_CHECK(units == 0 || !is_high_surrogate(buffer[units - 1]));
        FUZZ_CHECK(valid_utf16(buffer.get(), units));
    }
    return std::u16string(buffer.get(), units);
}

}  // namespace fuzz
