// Owners of what OpenSSL hands out: each object is freed by its own function
// when its owner goes, on every path out of the code that made it. Every
// file that parses a certificate or builds a signature object uses these.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstddef>
#include <memory>

namespace platform {

// Calls the library's own free function; a null pointer is never passed.
template <auto free_function>
struct Freer {
    template <typename T>
    void operator()(T* object) const {
        free_function(object);
    }
};

using X509Owner = std::unique_ptr<X509, Freer<X509_free>>;
using X509NameOwner = std::unique_ptr<X509_NAME, Freer<X509_NAME_free>>;
using X509StoreCtxOwner = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using GeneralNamesOwner = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using EvpPkeyOwner = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using EvpPkeyCtxOwner = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using EvpMdCtxOwner = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using EcdsaSigOwner = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;
using BignumOwner = std::unique_ptr<BIGNUM, Freer<BN_free>>;

// OPENSSL_free is a macro: wrapped so that it has an address.
inline void free_openssl_bytes(unsigned char* bytes) { OPENSSL_free(bytes); }
using OpensslBytesOwner = std::unique_ptr<unsigned char, Freer<free_openssl_bytes>>;
// sk_X509_free is a macro too; the stack's certificates are not freed with it.
inline void free_x509_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using X509StackOwner = std::unique_ptr<STACK_OF(X509), Freer<free_x509_stack>>;

// The certificate these DER bytes encode; null when they do not parse.
inline X509Owner parse_x509(const unsigned char* der, std::size_t length) {
    if (der == nullptr || length == 0 || length > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = der;
    return X509Owner(d2i_X509(nullptr, &p, static_cast<long>(length)));
}

}  // namespace platform
