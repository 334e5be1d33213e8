// ECDSA with SHA-1 on P-256, P-384 and P-521: the token signs the bare digest
// and gives r then s, each as long as the curve's order; OpenSSL checks them
// as the DER ECDSA-Sig-Value it reads.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>
#include <string_view>

#include "platform/linux/x509/owners.h"
#include "platform/linux/pkcs11/attributes.h"
#include "platform/linux/schemes/scheme.h"

namespace platform {
namespace {

// CKA_EC_PARAMS of a key on a named curve: the DER of the curve's OID.
constexpr unsigned char P256_OID[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr unsigned char P384_OID[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr unsigned char P521_OID[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

struct Curve {
    int nid;  // as OpenSSL names the curve of a certificate's key
    const unsigned char* oid;
    std::size_t oid_length;
    std::size_t size;  // of r, and of s
};

// Only these: a signature the platform cannot size, it cannot bound or check.
const Curve CURVES[] = {
    {NID_X9_62_prime256v1, P256_OID, sizeof P256_OID, 32},
    {NID_secp384r1, P384_OID, sizeof P384_OID, 48},
    {NID_secp521r1, P521_OID, sizeof P521_OID, 66},
};

const Curve* curve_named_by(std::string_view ec_params) {
    for (const Curve& curve : CURVES) {
        if (ec_params.size() == curve.oid_length && std::memcmp(ec_params.data(), curve.oid, curve.oid_length) == 0) {
            return &curve;
        }
    }
    return nullptr;
}

const Curve* curve_of(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;
    char name[80] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) != 1) {
        return nullptr;
    }
    int nid = OBJ_txt2nid(name);
    for (const Curve& curve : CURVES) {
        if (nid == curve.nid) return &curve;
    }
    return nullptr;
}

// r then s, each `half` bytes, as the DER that OpenSSL verifies; empty when
// it cannot be made.
std::vector<unsigned char> der_signature(const std::vector<unsigned char>& r_and_s, std::size_t half) {
    EcdsaSigOwner sig(ECDSA_SIG_new());
    BignumOwner r(BN_bin2bn(r_and_s.data(), static_cast<int>(half), nullptr));
    BignumOwner s(BN_bin2bn(r_and_s.data() + half, static_cast<int>(half), nullptr));
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
    // The signature owns them now.
    r.release();
    s.release();
    int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != size) return {};
    return der;
}

class Ecdsa final : public SignatureScheme {
public:
    CK_MECHANISM_TYPE mechanism() const override { return CKM_ECDSA; }

    std::vector<unsigned char> signed_input(const SignedMessage& message) const override {
        return {message.digest, message.digest + message.digest_length};
    }

    // By the key's curve, else by the certificate's: a key on another curve
    // than its certificate's fails the check after signing.
    DWORD signature_size(const SigningKey& key, std::size_t& size) const override {
        AttributeReader params({CKA_EC_PARAMS});
        const Curve* curve = nullptr;
        if (params.read(key.functions, key.session, key.object, false)) {
            curve = curve_named_by(params.bytes(CKA_EC_PARAMS));
        }
        if (curve == nullptr) curve = curve_of(key.certificate_key);
        if (curve == nullptr) return NTE_BAD_ALGID;
        size = 2 * curve->size;
        return ERROR_SUCCESS;
    }

    bool verify(EVP_PKEY* certificate_key, const SignedMessage& message,
                const std::vector<unsigned char>& signature) const override {
        const Curve* curve = curve_of(certificate_key);
        if (curve == nullptr || signature.size() != 2 * curve->size) return false;
        std::vector<unsigned char> der = der_signature(signature, curve->size);
        if (der.empty()) return false;
        return verify_sha1_signature(certificate_key, message, der);
    }
};

}  // namespace

const SignatureScheme& ecdsa_scheme() {
    static const Ecdsa scheme;
    return scheme;
}

}  // namespace platform
