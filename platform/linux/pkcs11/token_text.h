// A token's fixed-width text fields (label, serial, model, manufacturer).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// PKCS#11 padded fixed-width text without its padding: the spaces PKCS#11
// prescribes, and the NULs some modules pad with or mix in (quirks.h).
std::string padded_text(const unsigned char* text, std::size_t width);

}  // namespace platform
