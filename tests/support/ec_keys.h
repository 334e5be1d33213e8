// Elliptic-curve keys for tests: made with OpenSSL, imported into a SoftHSM2
// token through PKCS#11 as a real token holds them, and certified.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "support/certificates.h"
#include "support/softhsm_token.h"

namespace sptest {

// An EC key on a named curve (ECDSA), or an Edwards key (EdDSA). Copies
// share the key.
class EcKey {
public:
    // curve: "P-256", "P-384", "P-521", any other curve OpenSSL names
    // ("secp256k1", "brainpoolP256r1"), or "ED25519".
    static EcKey generate(const std::string& curve);

    EVP_PKEY* pkey() const { return key_.get(); }
    const std::shared_ptr<EVP_PKEY>& shared() const { return key_; }
    bool edwards() const;
    // The size of r and of s in a signature: the curve's order in bytes.
    std::size_t field_bytes() const;

    Bytes ec_params() const;      // CKA_EC_PARAMS: DER of the curve's OID
    Bytes ec_point() const;       // CKA_EC_POINT: DER OCTET STRING of the public point
    Bytes private_value() const;  // CKA_VALUE of the private key

private:
    explicit EcKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

struct EcKeyOptions {
    bool derive = false;  // CKA_DERIVE on both halves (ECDH)
    bool sign = true;     // CKA_SIGN on the private key, CKA_VERIFY on the public
    bool private_key_is_private = true;  // CKA_PRIVATE: SoftHSM hides it before login
    bool with_public_key = true;
};

// Imports both halves of `key` under `id`, CKK_EC or CKK_EC_EDWARDS by the key.
void import_ec_key_pair(Token& token, const EcKey& key, const Bytes& id, const EcKeyOptions& options = {});

// A certificate for the key, signed by the key itself (SHA-256, or Ed25519),
// or by an RSA issuer.
Bytes make_self_signed_certificate(const EcKey& key, const NameFields& subject = {});
Bytes make_certificate(const EcKey& subject_key, const NameFields& subject, const RsaKey& issuer_key,
                       const NameFields& issuer);

}  // namespace sptest
