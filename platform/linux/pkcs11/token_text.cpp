/*
 * Trims a fixed-width field from its end only, so spaces and NULs inside the text stay.
 */
#include "platform/linux/pkcs11/token_text.h"

#include <p11-kit/p11-kit.h>

namespace platform {
namespace {

std::size_t without_nul_padding(const unsigned char* text, std::size_t length) {
    while (length > 0 && text[length - 1] == '\0') --length;
    return length;
}

}  // namespace

std::string padded_text(const unsigned char* text, std::size_t width) {
    std::size_t length = width;
    // One pass strips NULs, then spaces, and uncovers more when they alternate: "AB", space, NUL,
    // space, NUL goes from 6 to 4 to 2. A field of padding alone ends empty.
    for (;;) {
        std::size_t shorter = p11_kit_space_strlen(text, without_nul_padding(text, length));
        if (shorter == length) break;
        length = shorter;
    }
    return std::string(reinterpret_cast<const char*>(text), length);
}

}  // namespace platform
