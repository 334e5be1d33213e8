// A certificate's key as its public key tells it: type, size, curve.
#pragma once

#include <openssl/x509.h>

#include "platform/facts.h"

namespace platform {

// Fills key_type, key_bits and curve from the certificate; false when its
// key is none OpenSSL reads.
bool read_key_facts(X509* certificate, CertificateFacts& facts);

}  // namespace platform
