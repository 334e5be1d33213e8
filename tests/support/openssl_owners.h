// Owners of the OpenSSL objects the tests make and parse, each freed by its
// own function: one owner type per kind, shared by every test file.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "support/bytes.h"

namespace sptest {

template <auto free_function>
struct OpensslFreer {
    template <typename T>
    void operator()(T* object) const {
        free_function(object);
    }
};

using X509Owner = std::unique_ptr<X509, OpensslFreer<X509_free>>;
using X509NameOwner = std::unique_ptr<X509_NAME, OpensslFreer<X509_NAME_free>>;
using BioOwner = std::unique_ptr<BIO, OpensslFreer<BIO_free>>;
using BignumOwner = std::unique_ptr<BIGNUM, OpensslFreer<BN_free>>;
using EvpMdCtxOwner = std::unique_ptr<EVP_MD_CTX, OpensslFreer<EVP_MD_CTX_free>>;
using EcdsaSigOwner = std::unique_ptr<ECDSA_SIG, OpensslFreer<ECDSA_SIG_free>>;

// The certificate of these DER bytes; null when they do not parse.
inline X509Owner parse_x509(const Bytes& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = der.data();
    return X509Owner(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace sptest
