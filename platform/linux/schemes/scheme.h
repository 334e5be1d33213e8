// The signing seam: what one signature scheme decides for a key type. The
// provider (provider.cpp) keeps what every scheme shares: handles, the
// message and its digest, sizes, the byte order handed back, errors. A new
// key type is one new file here, and one line in scheme.cpp's table; a
// scheme that signs the message itself (EdDSA) takes its bytes, one that
// signs a digest takes the SHA-1 digest.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <vector>

#include "platform/platform.h"

namespace platform {

// The key a signature is made with: the token's object, and the public key
// of the certificate it must match (null when the certificate does not parse).
struct SigningKey {
    CK_FUNCTION_LIST* functions;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE object;
    EVP_PKEY* certificate_key;
};

// What is signed: every byte the caller hashed, and their SHA-1 digest.
struct SignedMessage {
    const std::vector<unsigned char>& message;
    const unsigned char* digest;
    std::size_t digest_length;
};

class SignatureScheme {
public:
    virtual ~SignatureScheme() = default;

    // The token's mechanism.
    virtual CK_MECHANISM_TYPE mechanism() const = 0;
    // What the token is given to sign for this message.
    virtual std::vector<unsigned char> signed_input(const SignedMessage& message) const = 0;
    // ERROR_SUCCESS with the size of the token's signature with this key in
    // `size`, else the code that tells why this key cannot sign here.
    virtual DWORD signature_size(const SigningKey& key, std::size_t& size) const = 0;
    // Whether the token's signature, as PKCS#11 gives it, is the certificate
    // key's over the message.
    virtual bool verify(EVP_PKEY* certificate_key, const SignedMessage& message,
                        const std::vector<unsigned char>& signature) const = 0;
};

// What a digest scheme's verify() ends with: OpenSSL's check that
// signature, in OpenSSL's form (the PKCS#1 block, DER for ECDSA), is key's
// over the message's SHA-1 digest; rsa_padding is set on the check when it
// is not zero.
bool verify_sha1_signature(EVP_PKEY* key, const SignedMessage& message, const std::vector<unsigned char>& signature,
                           int rsa_padding = 0);

// The scheme that signs with a key of this type; null when there is none.
const SignatureScheme* scheme_for(CK_KEY_TYPE key_type);

}  // namespace platform
