// Certificates parsed without their public keys decoded. OpenSSL 3.0 builds
// a decoder context anew for the public key at every parse of a certificate
// (1.3 million instructions, nine tenths of a parse), and a store of
// thousands of certificates is read in full for the JSON report. Here a
// certificate is parsed in a library context that holds no decoder, and its
// key decoded on its own through a context made once per key algorithm:
// what OpenSSL decodes, with the arguments its own parse gives.
#pragma once

#include <openssl/decoder.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x509/owners.h"

namespace platform {

class QuickParser {
public:
    QuickParser() = default;
    QuickParser(const QuickParser&) = delete;
    QuickParser& operator=(const QuickParser&) = delete;
    ~QuickParser();

    // The certificate with its key left undecoded (X509_get0_pubkey is
    // null): for what it says, not for a check that needs its key. Null when
    // the bytes are no certificate or OpenSSL could not make the context.
    X509Owner parse(const unsigned char* der, std::size_t length);

    // The key of `parsed` decoded from its SubjectPublicKeyInfo as it lies in
    // `der`; null where OpenSSL's own parse would hold none.
    EvpPkeyOwner public_key(std::string_view der, X509* parsed);

private:
    struct Decoder {
        std::string algorithm;
        OSSL_DECODER_CTX* context = nullptr;
        EVP_PKEY* decoded = nullptr;  // where the context puts what it decodes
    };
    bool ready();

    bool tried_ = false;
    OSSL_LIB_CTX* keyless_ = nullptr;  // holds the null provider: no decoder, no fallback
    OSSL_PROVIDER* null_provider_ = nullptr;
    std::vector<std::unique_ptr<Decoder>> decoders_;
};

}  // namespace platform
