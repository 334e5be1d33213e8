/*
 * Maps a PKCS#11 key type to its signature scheme, and holds the OpenSSL check that both schemes'
 * verify() ends in.
 */
#include "platform/linux/schemes/scheme.h"

#include <openssl/rsa.h>

#include "platform/linux/x509/owners.h"

namespace platform {

// Each defined in its scheme's file.
const SignatureScheme& rsa_pkcs1_scheme();
const SignatureScheme& ecdsa_scheme();

const SignatureScheme* scheme_for(CK_KEY_TYPE key_type) {
    switch (key_type) {
    case CKK_RSA: return &rsa_pkcs1_scheme();
    case CKK_EC: return &ecdsa_scheme();
    default: return nullptr;
    }
}

bool verify_sha1_signature(EVP_PKEY* key, const SignedMessage& message, const std::vector<unsigned char>& signature,
                           int rsa_padding) {
    EvpPkeyCtxOwner check(EVP_PKEY_CTX_new(key, nullptr));
    // The context must be initialised for verifying before padding and digest can be set on it.
    // EVP_PKEY_verify may return a negative error as well as 0 for a mismatch, hence the
    // comparison with 1.
    return check != nullptr && EVP_PKEY_verify_init(check.get()) == 1 &&
           (rsa_padding == 0 || EVP_PKEY_CTX_set_rsa_padding(check.get(), rsa_padding) == 1) &&
           EVP_PKEY_CTX_set_signature_md(check.get(), EVP_sha1()) == 1 &&
           EVP_PKEY_verify(check.get(), signature.data(), signature.size(), message.digest, message.digest_length) == 1;
}

}  // namespace platform
