// A certificate's health as the chain check reads it from the certificates
// of its token, every one of them bytes a token gave: the walk to each one's
// subject, the parse of those that name the issuer looked for, and the chain
// built through them.
//
// The input is the token's other certificate values, split at each "\xFF\x00"
// pair; the first byte's low bit chooses the tested certificate: the first
// value of the input, or a well-formed one the harness made, issued by
// "CN=Fuzz CA" (so that the walk runs and each value of the input may be its
// issuer). Odd values are the token's authorities (left out of the store),
// even ones its certificates in the store.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "checks.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/x509/health.h"

namespace {

// A leaf issued by "CN=Fuzz CA", made once with a key of its own: its
// issuer's certificate is for the input to give.
std::vector<BYTE> made_leaf() {
    std::vector<BYTE> der;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (key == nullptr || x == nullptr) std::abort();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fuzz Leaf"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fuzz CA"), -1, -1, 0);
    X509_set_pubkey(x, key);
    if (X509_sign(x, key, EVP_sha256()) == 0) std::abort();
    unsigned char* out = nullptr;
    int length = i2d_X509(x, &out);
    if (length <= 0) std::abort();
    der.assign(out, out + length);
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

std::vector<std::vector<BYTE>> split(const std::uint8_t* data, std::size_t size) {
    std::vector<std::vector<BYTE>> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0x00) {
            parts.emplace_back();
            ++i;
            continue;
        }
        parts.back().push_back(data[i]);
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<BYTE> leaf = made_leaf();
    if (size == 0) return 0;
    bool tested_from_input = (data[0] & 1) != 0;
    std::vector<std::vector<BYTE>> values = split(data + 1, size - 1);

    platform::Store store;
    platform::Token token;
    token.label = "fuzz";
    auto add = [&](std::vector<BYTE> value) {
        auto certificate = std::make_unique<platform::Certificate>();
        certificate->store = &store;
        certificate->token = &token;
        certificate->index = store.certificates.size();
        certificate->value = std::move(value);
        store.certificates.push_back(std::move(certificate));
    };
    std::size_t first = 0;
    if (tested_from_input) {
        add(values[0]);
        first = 1;
    } else {
        add(leaf);
    }
    for (std::size_t i = first; i < values.size(); ++i) {
        if (i % 2 == 1) {
            token.authorities.push_back(values[i]);
        } else {
            add(values[i]);
        }
    }

    CertificateFacts facts;
    FUZZ_CHECK(platform::read_certificate_facts(*store.certificates[0], facts));
    FUZZ_CHECK(facts.token == "fuzz");
    return 0;
}
