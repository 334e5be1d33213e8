#include "platform/linux/x509/key_facts.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <string>

namespace platform {
namespace {

// The NIST names the report's readers know, else OpenSSL's short name.
std::string curve_name(const EVP_PKEY* key) {
    char name[80] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &length) != 1) return {};
    int nid = OBJ_sn2nid(name);
    if (nid == NID_X9_62_prime256v1) return "P-256";
    if (nid == NID_secp384r1) return "P-384";
    if (nid == NID_secp521r1) return "P-521";
    return name;
}

}  // namespace

bool read_key_facts(X509* certificate, CertificateFacts& facts) {
    const EVP_PKEY* key = certificate == nullptr ? nullptr : X509_get0_pubkey(certificate);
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
