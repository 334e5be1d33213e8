// A certificate's key as its public key tells it: type, size, curve.
#pragma once

#include <cstddef>

#include "platform/facts.h"

namespace platform {

// Fills key_type, key_bits and curve from the DER certificate; false when it
// does not parse.
bool read_key_facts(const unsigned char* der, std::size_t size, CertificateFacts& facts);

}  // namespace platform
