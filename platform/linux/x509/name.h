// Names read from a certificate's DER.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/x509.h>

namespace platform {

// The friendly display name of a DER certificate: subject common name, else
// e-mail, organisational unit or organisation; empty when there is none or
// the value is not a certificate.
std::string display_name_from_der(const unsigned char* der, std::size_t length);
// The issuer's name as the same rule picks it from a name (common name,
// else e-mail, organisational unit or organisation), raw.
std::string issuer_display_name(const X509* certificate);

}  // namespace platform
