#include "platform/linux/x509/key_facts.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/linux/x509/owners.h"

namespace platform {
namespace {

// The NIST names the report's readers know, else OpenSSL's short name.
std::string curve_name(const EVP_PKEY* key) {
    char name[80] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &length) != 1) return {};
    int nid = OBJ_sn2nid(name);
    // prime256v1 becomes "P-256"; a curve outside these three, such as secp256k1, keeps the name
    // OpenSSL gave.
    if (nid == NID_X9_62_prime256v1) return "P-256";
    if (nid == NID_secp384r1) return "P-384";
    if (nid == NID_secp521r1) return "P-521";
    return name;
}

// A key usage extension that is there but does not decode: its uses are
// unknown, not all of them, as they are without the extension.
void read_key_usage_form(X509* certificate, CertificateFacts& facts) {
    int at = X509_get_ext_by_NID(certificate, NID_key_usage, -1);
    if (at < 0) return;
    ASN1_BIT_STRING* usage =
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr));
    if (usage != nullptr) {
        ASN1_BIT_STRING_free(usage);
        return;
    }
    ERR_clear_error();
    facts.key_usage_malformed = true;
    facts.key_usage_critical = X509_EXTENSION_get_critical(X509_get_ext(certificate, at)) == 1;
}

}  // namespace

std::string unreadable_certificate_reason(const unsigned char* der, std::size_t size) {
    if (size == 0) return "the value is empty";
    ERR_clear_error();
    if (parse_x509(der, size)) return {};
    // The first error is the innermost: what was wrong, not where.
    unsigned long error = ERR_get_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "not a DER certificate";
}

bool read_key_facts(X509* certificate, const EVP_PKEY* key, CertificateFacts& facts) {
    if (certificate == nullptr) return false;
    read_key_usage_form(certificate, facts);
    if (key == nullptr) return false;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: facts.key_type = "RSA"; break;
    case EVP_PKEY_EC:
        facts.key_type = "EC";
        facts.curve = curve_name(key);
        break;
    case EVP_PKEY_ED25519: facts.key_type = "Ed25519"; break;
    case EVP_PKEY_ED448: facts.key_type = "Ed448"; break;
    case EVP_PKEY_DSA: facts.key_type = "DSA"; break;
    default: {
        const char* other = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
        facts.key_type = other != nullptr ? other : "unknown";
        break;
    }
    }
    int bits = EVP_PKEY_get_bits(key);
    facts.key_bits = bits > 0 ? static_cast<unsigned>(bits) : 0;
    return true;
}

}  // namespace platform
