/*
 * Makes elliptic-curve keys with OpenSSL and re-encodes their parts as the PKCS#11 attributes of a
 * token's key objects. The encoders branch on edwards(), because Ed25519 keys are read as raw
 * bytes and the other curves through named parameters. import_ec_key_pair gathers the encodings
 * into one or two objects and adds them to the token; certificates go through the EVP_PKEY
 * overload of make_certificate.
 */
#include "support/ec_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <stdexcept>

namespace sptest {

namespace {

// DER of the OID id-Ed25519 (1.3.101.112), as SoftHSM2 takes CKA_EC_PARAMS
// of an Edwards key.
const Bytes kEd25519Oid = {0x06, 0x03, 0x2b, 0x65, 0x70};

std::runtime_error openssl_error(const std::string& what) { return std::runtime_error(what + " failed (OpenSSL)"); }

Bytes der_octet_string(const Bytes& content) {
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> octets(ASN1_OCTET_STRING_new(),
                                                                                 ASN1_OCTET_STRING_free);
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), content.data(), static_cast<int>(content.size())) != 1) {
        throw openssl_error("ASN1_OCTET_STRING_set");
    }
    // The first call, without a buffer, only measures. The second writes and moves p past the end,
    // hence a pointer separate from `out`. 32 bytes of content become 34: tag 04, length 20 (hex),
    // then the content.
    int size = i2d_ASN1_OCTET_STRING(octets.get(), nullptr);
    if (size <= 0) throw openssl_error("i2d_ASN1_OCTET_STRING");
    Bytes out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    i2d_ASN1_OCTET_STRING(octets.get(), &p);
    return out;
}

}  // namespace

EcKey EcKey::generate(const std::string& curve) {
    // Only the exact name "ED25519" picks the Edwards type. Anything else is passed on as the
    // curve of an EC key, and a name OpenSSL does not know yields null and throws.
    EVP_PKEY* key = curve == "ED25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
    if (key == nullptr) throw openssl_error("generating a key on " + curve);
    return EcKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

bool EcKey::edwards() const { return EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_ED25519; }

// Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66, 256 bits give 32.
std::size_t EcKey::field_bytes() const { return (static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get())) + 7) / 8; }

Bytes EcKey::ec_params() const {
    if (edwards()) return kEd25519Oid;
    char group[80] = {};
    if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1) {
        throw openssl_error("reading the curve's name");
    }
    // OBJ_txt2nid knows names such as prime256v1 but not the NIST form P-256, which the second
    // lookup covers. A name unknown to both has no OID to encode, so size is not positive and the
    // throw below follows.
    int nid = OBJ_txt2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    int size = oid ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
    if (size <= 0) throw openssl_error(std::string("encoding the OID of ") + group);
    Bytes out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid, &p);
    return out;
}

Bytes EcKey::ec_point() const {
    // Room to spare: an uncompressed P-521 point takes 1 + 2 * 66 = 133 bytes, an Ed25519 key 32.
    // The read stores the real length in size, and the buffer is cut to it.
    Bytes point(200);
    std::size_t size = point.size();
    int ok = edwards() ? EVP_PKEY_get_raw_public_key(key_.get(), point.data(), &size)
                       : EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                         point.size(), &size);
    if (ok != 1) throw openssl_error("reading the public point");
    point.resize(size);
    return der_octet_string(point);
}

Bytes EcKey::private_value() const {
    if (edwards()) {
        Bytes value(64);
        std::size_t size = value.size();
        if (EVP_PKEY_get_raw_private_key(key_.get(), value.data(), &size) != 1) {
            throw openssl_error("reading the private key");
        }
        value.resize(size);
        return value;
    }
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) {
        throw openssl_error("reading the private key");
    }
    Bytes value(field_bytes());
    // Pads with leading zeros to the fixed width, since a BIGNUM does not keep them: a P-256 value
    // that fits in 31 bytes still comes out as 32. The number is wiped and freed before the check,
    // so the throw does not leak it.
    int written = BN_bn2binpad(bn, value.data(), static_cast<int>(value.size()));
    BN_clear_free(bn);
    if (written < 0) throw openssl_error("BN_bn2binpad");
    return value;
}

// Both objects get the same id and curve parameters, which ties the halves together.
// options.private_key_is_private affects the private half alone, and the public half's CKA_VERIFY
// follows options.sign.
void import_ec_key_pair(Token& token, const EcKey& key, const Bytes& id, const EcKeyOptions& options) {
    CK_KEY_TYPE type = key.edwards() ? CKK_EC_EDWARDS : CKK_EC;
    std::vector<std::vector<Attribute>> objects;
    objects.push_back(key_object(CKO_PRIVATE_KEY, type, options.private_key_is_private, id,
                                 {
                                     attr_bool(CKA_SIGN, options.sign),
                                     attr_bool(CKA_DERIVE, options.derive),
                                     attr_bytes(CKA_EC_PARAMS, key.ec_params()),
                                     attr_bytes(CKA_VALUE, key.private_value()),
                                 }));
    if (options.with_public_key) {
        objects.push_back(key_object(CKO_PUBLIC_KEY, type, false, id,
                                     {
                                         attr_bool(CKA_VERIFY, options.sign),
                                         attr_bool(CKA_DERIVE, options.derive),
                                         attr_bytes(CKA_EC_PARAMS, key.ec_params()),
                                         attr_bytes(CKA_EC_POINT, key.ec_point()),
                                     }));
    }
    add_raw_objects(token, objects);
}

Bytes make_self_signed_certificate(const EcKey& key, const NameFields& subject) {
    return make_certificate(key.pkey(), subject, key.pkey(), subject);
}

Bytes make_certificate(const EcKey& subject_key, const NameFields& subject, const RsaKey& issuer_key,
                       const NameFields& issuer) {
    return make_certificate(subject_key.pkey(), subject, issuer_key.pkey(), issuer);
}

}  // namespace sptest
