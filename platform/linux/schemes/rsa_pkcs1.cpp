// RSA PKCS#1 v1.5 with SHA-1: the token pads and signs a DigestInfo.
#include <openssl/rsa.h>

#include <cstring>

#include "platform/linux/pkcs11/attributes.h"
#include "platform/linux/schemes/scheme.h"

namespace platform {
namespace {

// DER of DigestInfo { sha1, NULL } that precedes the digest in PKCS#1 v1.5.
constexpr unsigned char SHA1_DIGEST_INFO[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

class RsaPkcs1 final : public SignatureScheme {
public:
    CK_MECHANISM_TYPE mechanism() const override { return CKM_RSA_PKCS; }

    std::vector<unsigned char> signed_input(const SignedMessage& message) const override {
        std::vector<unsigned char> input(sizeof SHA1_DIGEST_INFO + message.digest_length);
        std::memcpy(input.data(), SHA1_DIGEST_INFO, sizeof SHA1_DIGEST_INFO);
        std::memcpy(input.data() + sizeof SHA1_DIGEST_INFO, message.digest, message.digest_length);
        return input;
    }

    // As long as the modulus: the certificate's tells it without a call to
    // the token, which is asked only when the certificate does not parse.
    DWORD signature_size(const SigningKey& key, std::size_t& size) const override {
        size = 0;
        if (key.certificate_key != nullptr && EVP_PKEY_get_base_id(key.certificate_key) == EVP_PKEY_RSA) {
            int bytes = EVP_PKEY_get_size(key.certificate_key);
            if (bytes > 0) size = static_cast<std::size_t>(bytes);
        }
        if (size == 0) size = attribute_length(key.functions, key.session, key.object, CKA_MODULUS);
        return size != 0 ? ERROR_SUCCESS : NTE_BAD_KEY;
    }

    bool verify(EVP_PKEY* certificate_key, const SignedMessage& message,
                const std::vector<unsigned char>& signature) const override {
        return verify_sha1_signature(certificate_key, message, signature, RSA_PKCS1_PADDING);
    }
};

}  // namespace

const SignatureScheme& rsa_pkcs1_scheme() {
    static const RsaPkcs1 scheme;
    return scheme;
}

}  // namespace platform
