#include "platform/linux/x509/name.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "platform/linux/x509/owners.h"

namespace platform {
namespace {

std::string name_entry(X509_NAME* name, int nid) {
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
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
        if (entry->type == GEN_EMAIL) {
            const ASN1_IA5STRING* mail = entry->d.rfc822Name;
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                       static_cast<std::size_t>(ASN1_STRING_length(mail)));
        }
    }
    return out;
}

}  // namespace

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

}  // namespace platform
