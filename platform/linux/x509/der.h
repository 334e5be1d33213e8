// A walk through a certificate's first DER fields, to reach its subject name
// or its public key without parsing the certificate: a token of thousands of
// certificates is indexed by name at the cost of a few steps through each
// one's bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/platform.h"

namespace platform::der {

// One DER element of bytes[at, limit): its tag, where it starts, where its
// contents start, and where it ends.
struct Element {
    BYTE tag = 0;
    std::size_t start = 0, content = 0, end = 0;
};

// False when bytes[at, limit) does not start with a DER element that ends
// within `limit`. Inline: the index of a store's names takes a few steps
// through each of thousands of certificates.
inline bool element_at(std::string_view bytes, std::size_t at, std::size_t limit, Element& e) {
    auto byte = [&](std::size_t i) { return static_cast<BYTE>(bytes[i]); };
    if (limit > bytes.size() || at >= limit || limit - at < 2 || (byte(at) & 0x1F) == 0x1F) return false;
    std::size_t p = at + 2, length = byte(at + 1);
    if ((length & 0x80) != 0) {
        std::size_t count = length & 0x7F;
        // No indefinite length in DER, and none longer than a size.
        if (count == 0 || count > sizeof(std::size_t) || count > limit - p) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(p++);
    }
    if (length > limit - p) return false;
    e = {byte(at), at, p, p + length};
    return true;
}

// The DER of a certificate's subject name (after the version, serial,
// signature algorithm, issuer and validity of its tbsCertificate); empty
// when the certificate is not laid out so.
std::string_view subject_of(std::string_view certificate);

// The DER of a certificate's SubjectPublicKeyInfo, the field after its
// subject; empty when the certificate is not laid out so.
std::string_view public_key_info_of(std::string_view certificate);

}  // namespace platform::der
