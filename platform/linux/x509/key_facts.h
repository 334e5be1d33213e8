// A certificate's key as its public key tells it: type, size, curve.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "platform/facts.h"

namespace platform {

// Fills key_type, key_bits and curve from the certificate's public key
// (`key`, null when it is none OpenSSL reads), and whether its key usage
// extension is malformed; false when there is no key.
bool read_key_facts(X509* certificate, const EVP_PKEY* key, CertificateFacts& facts);

// Why OpenSSL cannot read the DER as a certificate, in its words ("illegal
// padding"); empty when it can.
std::string unreadable_certificate_reason(const unsigned char* der, std::size_t size);

}  // namespace platform
