// A certificate's key as its public key tells it: type, size, curve.
#pragma once

#include <cstddef>
#include <string>

#include "platform/facts.h"

namespace platform {

// Fills key_type, key_bits and curve from the DER certificate, and whether
// its key usage extension is malformed; false, with unreadable and why set,
// when it does not parse.
bool read_key_facts(const unsigned char* der, std::size_t size, CertificateFacts& facts);

// Why OpenSSL cannot read the DER as a certificate, in its words ("illegal
// padding"); empty when it can.
std::string unreadable_certificate_reason(const unsigned char* der, std::size_t size);

}  // namespace platform
