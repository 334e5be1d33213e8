// Names read from a certificate's DER.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include <openssl/x509.h>

namespace platform {

// The friendly display name of a DER certificate: subject common name, else
// e-mail, organisational unit or organisation; empty when there is none or
// the value is not a certificate.
std::string display_name_from_der(const unsigned char* der, std::size_t length);
// The same of a certificate parsed already.
std::string display_name(X509* certificate);
// The issuer's name as the same rule picks it from a name (common name,
// else e-mail, organisational unit or organisation), raw.
std::string issuer_display_name(const X509* certificate);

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
// The same of a certificate parsed already.
bool certificate_names(X509* certificate, CertificateNames& names);

}  // namespace platform
