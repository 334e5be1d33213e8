// Names read from a certificate's DER.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace platform {

// The friendly display name of a DER certificate: subject common name, else
// e-mail, organisational unit or organisation; empty when there is none or
// the value is not a certificate.
std::string display_name_from_der(const unsigned char* der, std::size_t length);
// The same of a certificate parsed already.
std::string display_name(X509* certificate);

}  // namespace platform
