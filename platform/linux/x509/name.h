// Names read from a certificate's DER.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The friendly display name of a DER certificate: subject common name, else
// e-mail, organisational unit or organisation; empty when there is none or
// the value is not a certificate.
std::string display_name_from_der(const unsigned char* der, std::size_t length);

// The subject and issuer in RFC 2253's form (UTF-8 kept as it is, not
// escaped) and the serial number in hexadecimal, most significant digit
// first, as printable UTF-8; false, with nothing filled, when the value is
// not a certificate.
struct CertificateNames {
    std::string subject;
    std::string issuer;
    std::string serial;
};
bool certificate_names_from_der(const unsigned char* der, std::size_t length, CertificateNames& names);

}  // namespace platform
