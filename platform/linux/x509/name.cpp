#include "platform/linux/x509/name.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/bio.h>

#include <cstdint>
#include <string_view>

#include "platform/linux/x509/owners.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

std::string name_entry(X509_NAME* name, int nid) {
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 copy and returns a negative length on failure, so ownership is
    // taken only after that check.
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    OpensslBytesOwner owned(utf8);
    return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

std::string alt_name_email(X509* certificate) {
    GeneralNamesOwner names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (names == nullptr) return {};
    std::string out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()) && out.empty(); ++i) {
        GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        // The entry's value is a union: rfc822Name may be read only once the type says e-mail.
        if (entry->type == GEN_EMAIL) {
            const ASN1_IA5STRING* mail = entry->d.rfc822Name;
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                       static_cast<std::size_t>(ASN1_STRING_length(mail)));
        }
    }
    return out;
}

using BioOwner = std::unique_ptr<BIO, Freer<BIO_free>>;

std::string rfc2253(const X509_NAME* name) {
    BioOwner out(BIO_new(BIO_s_mem()));
    if (out == nullptr) return {};
    // Characters past ASCII stay UTF-8 rather than \XX escapes; the
    // printable rule below replaces what a terminal must not see.
    if (X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    if (length <= 0 || data == nullptr) return {};
    return text::printable_utf8(std::string_view(data, static_cast<std::size_t>(length)));
}

std::string serial_hex(const ASN1_INTEGER* serial) {
    BignumOwner number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (number == nullptr) return {};
    char* hex = BN_bn2hex(number.get());
    if (hex == nullptr) return {};
    std::string out = hex;
    OPENSSL_free(hex);
    return out;
}

// The issuer's name as the last certificate read had it: a store holds
// thousands of certificates of one issuer.
std::string issuer_rfc2253(const X509_NAME* name) {
    static thread_local std::string last_der, last_text;
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(name, &der, &length) != 1) return rfc2253(name);
    std::string_view bytes(reinterpret_cast<const char*>(der), length);
    if (bytes != last_der) {
        last_text = rfc2253(name);
        last_der.assign(bytes);
    }
    return last_text;
}

}  // namespace

bool certificate_names(X509* certificate, CertificateNames& names) {
    if (certificate == nullptr) return false;
    names.subject = rfc2253(X509_get_subject_name(certificate));
    names.issuer = issuer_rfc2253(X509_get_issuer_name(certificate));
    names.serial = serial_hex(X509_get0_serialNumber(certificate));
    return true;
}

bool certificate_names_from_der(const unsigned char* der, std::size_t length, CertificateNames& names) {
    X509Owner certificate = parse_x509(der, length);
    return certificate_names(certificate.get(), names);
}

std::string display_name(X509* certificate) {
    if (certificate == nullptr) return {};
    X509_NAME* subject = X509_get_subject_name(certificate);
    std::string name = name_entry(subject, NID_commonName);
    if (name.empty()) name = name_entry(subject, NID_pkcs9_emailAddress);
    if (name.empty()) name = alt_name_email(certificate);
    if (name.empty()) name = name_entry(subject, NID_organizationalUnitName);
    if (name.empty()) name = name_entry(subject, NID_organizationName);
    return name;
}

std::string display_name_from_der(const unsigned char* der, std::size_t length) {
    if (der == nullptr || length == 0 || length > static_cast<std::size_t>(INT32_MAX)) return {};
    X509Owner certificate = parse_x509(der, length);
    return display_name(certificate.get());
}

std::string issuer_display_name(const X509* certificate) {
    X509_NAME* issuer = X509_get_issuer_name(certificate);
    std::string name = name_entry(issuer, NID_commonName);
    if (name.empty()) name = name_entry(issuer, NID_pkcs9_emailAddress);
    if (name.empty()) name = name_entry(issuer, NID_organizationalUnitName);
    if (name.empty()) name = name_entry(issuer, NID_organizationName);
    return name;
}

}  // namespace platform
