#include "platform/linux/x509/quick_parse.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <climits>

#include "platform/linux/x509/der.h"

namespace platform {

QuickParser::~QuickParser() {
    for (auto& decoder : decoders_) {
        OSSL_DECODER_CTX_free(decoder->context);
        EVP_PKEY_free(decoder->decoded);
    }
    if (null_provider_ != nullptr) OSSL_PROVIDER_unload(null_provider_);
    if (keyless_ != nullptr) OSSL_LIB_CTX_free(keyless_);
}

bool QuickParser::ready() {
    if (!tried_) {
        tried_ = true;
        keyless_ = OSSL_LIB_CTX_new();
        if (keyless_ != nullptr) null_provider_ = OSSL_PROVIDER_load(keyless_, "null");
        if (null_provider_ == nullptr) {
            OSSL_LIB_CTX_free(keyless_);
            keyless_ = nullptr;
        }
        ERR_clear_error();
    }
    return null_provider_ != nullptr;
}

X509Owner QuickParser::parse(const unsigned char* der, std::size_t length) {
    if (der == nullptr || length == 0 || length > static_cast<std::size_t>(LONG_MAX) || !ready()) return nullptr;
    X509* x = X509_new_ex(keyless_, nullptr);
    if (x == nullptr) return nullptr;
    const unsigned char* p = der;
    // On failure d2i frees what it was handed.
    if (d2i_X509(&x, &p, static_cast<long>(length)) == nullptr) return nullptr;
    return X509Owner(x);
}

EvpPkeyOwner QuickParser::public_key(std::string_view der, X509* parsed) {
    std::string_view info = der::public_key_info_of(der);
    X509_PUBKEY* key = parsed != nullptr ? X509_get_X509_PUBKEY(parsed) : nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    if (info.empty() || key == nullptr || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key) != 1 ||
        algorithm == nullptr) {
        return nullptr;
    }
    // The key type OpenSSL's parse names: the algorithm's name, else its
    // OID, in the 50 bytes its parse gives it.
    char name[50];
    if (OBJ_obj2txt(name, sizeof name, algorithm, 0) <= 0) return nullptr;
    Decoder* decoder = nullptr;
    for (auto& d : decoders_) {
        if (d->algorithm == name) decoder = d.get();
    }
    if (decoder == nullptr) {
        auto made = std::make_unique<Decoder>();
        made->algorithm = name;
        made->context = OSSL_DECODER_CTX_new_for_pkey(&made->decoded, "DER", "SubjectPublicKeyInfo", name,
                                                      EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
        if (made->context == nullptr) {
            ERR_clear_error();
            return nullptr;
        }
        decoder = made.get();
        decoders_.push_back(std::move(made));
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(info.data());
    std::size_t left = info.size();
    EVP_PKEY_free(decoder->decoded);
    decoder->decoded = nullptr;
    // Opportunistic, as at a parse: a key no decoder reads is no key.
    ERR_set_mark();
    bool decoded = OSSL_DECODER_from_data(decoder->context, &p, &left) == 1 && left == 0;
    ERR_pop_to_mark();
    EvpPkeyOwner result(decoder->decoded);
    decoder->decoded = nullptr;
    if (!decoded) result.reset();
    return result;
}

}  // namespace platform
