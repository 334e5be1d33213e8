/*
 * Turns token text and key ids into the strings the platform shows and compares. The label and
 * serial are encoded only where needed, the id byte by byte, so an id of 0x4A is written as %4A
 * although it is the letter J.
 */
#include "platform/pkcs11/uri.h"

#include <p11-kit/p11-kit.h>

#include "platform/pkcs11/model.h"
#include "platform/pkcs11/quirks.h"

namespace platform {

std::string percent_encode(std::string_view bytes, bool all) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~';
        if (unreserved && !all) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0F]);
        }
    }
    return out;
}

std::string container_uri(const Token& token, std::string_view id) {
    return "pkcs11:token=" + percent_encode(token.label, false) + ";serial=" + percent_encode(token.serial, false) +
           ";id=" + percent_encode(id, true) + ";type=private";
}

std::string padded_text(const unsigned char* text, std::size_t width) {
    // Spaces are the padding PKCS#11 prescribes; some modules pad with NULs
    // or mix the two (see quirks.h).
    std::size_t length = width;
    // Each round takes off NULs, then spaces, until nothing more goes. "AB", space, NUL, space,
    // NUL in a width of 6 shrinks to 4, then to 2, and the next round ends the loop.
    for (;;) {
        std::size_t shorter = p11_kit_space_strlen(text, without_nul_padding(text, length));
        if (shorter == length) break;
        length = shorter;
    }
    return std::string(reinterpret_cast<const char*>(text), length);
}

}  // namespace platform
