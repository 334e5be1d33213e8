// PKCS#11 text: the container URI (RFC 7512) that names a key, the
// percent-encoding it is written with, and the padded fixed-width fields of
// token and slot information.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

struct Token;

// RFC 3986 percent-encoding: every byte outside the unreserved set, or every
// byte when all is set (as PKCS#11 tools print ids).
std::string percent_encode(std::string_view bytes, bool all);

// The URI of the private key with this id on this token.
std::string container_uri(const Token& token, std::string_view id);

// PKCS#11 padded fixed-width text (labels, serials) without its padding.
std::string padded_text(const unsigned char* text, std::size_t width);

}  // namespace platform
