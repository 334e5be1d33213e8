// Makes one SoftHSM2 token for bench/run: an RSA-2048 key pair, its
// self-signed certificate (created first, labelled "bench key"), then
// count - 1 further certificate objects. Each is a real certificate of its
// own (distinct subject, serial, label and id, issued by a bench CA) so that
// no layer can share work between them.
//
// SoftHSM does not hand objects out in the order they were made: it sorts
// them by their place in its own memory. So every certificate is one for the
// signing key, and every id is SHA-1 of the label (20 bytes, the width most
// tools use): whichever certificate a reader sees first, bench/run can give
// a key pair that certificate's id without changing any object's size,
// and the first certificate then has the key. That pair is made under
// SHA-1 of "bench first" (key_id); two more are there from the start, for
// the runs that choose a certificate: the self-signed one's (self_id) and
// the first issued one's, "cert-00001" (issued_id; the self-signed one's
// on a token of one certificate).
//
//   bench_make_token <count> <token label> [keys]
//
// With `keys`, every certificate has a key pair of its own id (the signing
// key's material under each: the token --all signs on, one signature a
// certificate).
//
// The token folder is kept (bench/run sets SIGNPROBE_TEST_KEEP_TOKENS and
// removes it itself). Prints what bench/run needs as name=value lines.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/softhsm_fixture.h"

namespace {

sptest::Bytes label_id(const std::string& label) {
    sptest::Bytes id(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(label.data()), label.size(), id.data());
    return id;
}

// The self-signed certificate of the key, and its key pair; the size of its DER.
std::size_t add_signing_certificate(sptest::Token& token, const sptest::RsaKey& key, const sptest::Bytes& key_id,
                                    const std::string& key_label) {
    token.import_rsa_key_pair(key, key_id, {.label = key_label});
    sptest::NameFields key_subject{.common_name = "signprobe bench key", .organization = "signprobe bench"};
    sptest::Bytes key_certificate = sptest::make_self_signed_certificate(key, key_subject, 3650);
    sptest::add_certificate(token, key_label, key_id, key_certificate);
    return key_certificate.size();
}

// `count` certificates of the same key issued by a bench CA, without keys of
// their own; the size of their DER.
std::size_t add_other_certificates(sptest::Token& token, const sptest::RsaKey& key, std::size_t count) {
    std::size_t total_der = 0;
    sptest::RsaKey issuer = sptest::RsaKey::generate(2048);
    sptest::NameFields issuer_name{.common_name = "signprobe bench CA", .organization = "signprobe bench"};
    sptest::add_certificates_bulk(token, count, [&](std::size_t i) {
        char name[64];
        std::snprintf(name, sizeof name, "cert-%05zu", i + 1);
        sptest::CertificateObject certificate;
        certificate.label = name;
        certificate.id = label_id(name);
        sptest::NameFields subject{.common_name = std::string("bench ") + name, .organization = "signprobe bench"};
        certificate.value = sptest::make_certificate(key, subject, issuer, issuer_name, 3650);
        total_der += certificate.value.size();
        return certificate;
    });
    return total_der;
}

// A key pair (private and public objects) of the key under each of these ids,
// written in one session.
void add_key_pairs(sptest::Token& token, const sptest::RsaKey& key, std::size_t count) {
    std::vector<std::vector<sptest::Attribute>> objects;
    for (std::size_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "cert-%05zu", i + 1);
        sptest::Bytes id = label_id(name);
        objects.push_back(sptest::key_object(
            CKO_PRIVATE_KEY, CKK_RSA, true, id,
            {sptest::attr_bool(CKA_SIGN, true), sptest::attr_bytes(CKA_MODULUS, key.component(OSSL_PKEY_PARAM_RSA_N)),
             sptest::attr_bytes(CKA_PUBLIC_EXPONENT, key.component(OSSL_PKEY_PARAM_RSA_E)),
             sptest::attr_bytes(CKA_PRIVATE_EXPONENT, key.component(OSSL_PKEY_PARAM_RSA_D)),
             sptest::attr_bytes(CKA_PRIME_1, key.component(OSSL_PKEY_PARAM_RSA_FACTOR1)),
             sptest::attr_bytes(CKA_PRIME_2, key.component(OSSL_PKEY_PARAM_RSA_FACTOR2)),
             sptest::attr_bytes(CKA_EXPONENT_1, key.component(OSSL_PKEY_PARAM_RSA_EXPONENT1)),
             sptest::attr_bytes(CKA_EXPONENT_2, key.component(OSSL_PKEY_PARAM_RSA_EXPONENT2)),
             sptest::attr_bytes(CKA_COEFFICIENT, key.component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1))}));
        objects.push_back(sptest::key_object(
            CKO_PUBLIC_KEY, CKK_RSA, false, id,
            {sptest::attr_bool(CKA_VERIFY, true), sptest::attr_bytes(CKA_MODULUS, key.component(OSSL_PKEY_PARAM_RSA_N)),
             sptest::attr_bytes(CKA_PUBLIC_EXPONENT, key.component(OSSL_PKEY_PARAM_RSA_E))}));
    }
    sptest::add_raw_objects(token, objects);
}

}  // namespace

int main(int argc, char** argv) {
    bool keys = argc == 4 && std::string(argv[3]) == "keys";
    if (argc != 3 && !keys) {
        std::fprintf(stderr, "usage: bench_make_token <count> <token label> [keys]\n");
        return 2;
    }
    char* end = nullptr;
    unsigned long count = std::strtoul(argv[1], &end, 10);
    if (end == argv[1] || *end != 0 || count == 0) {
        std::fprintf(stderr, "bench_make_token: count must be a positive number\n");
        return 2;
    }
    try {
        // Thousands of objects: on disk SoftHSM's per-attribute rewrites take
        // minutes to make the token.
        sptest::TokenFolder folder(sptest::TokenFolder::Storage::memory);
        sptest::Token token = folder.add_token(argv[2]);

        sptest::RsaKey key = sptest::RsaKey::generate(2048);
        sptest::Bytes self_id = label_id("bench key");
        std::size_t total_der = add_signing_certificate(token, key, self_id, "bench key");
        if (count > 1) total_der += add_other_certificates(token, key, count - 1);
        if (keys && count > 1) add_key_pairs(token, key, count - 1);
        sptest::Bytes issued_id = count > 1 ? label_id("cert-00001") : self_id;
        sptest::Bytes key_id = self_id;
        if (!keys) {
            if (count > 1) add_key_pairs(token, key, 1);
            key_id = label_id("bench first");
            token.import_rsa_key_pair(key, key_id, {.label = "bench first"});
        }

        std::printf("folder=%s\n", folder.path().c_str());
        std::printf("conf=%s\n", folder.conf_path().c_str());
        std::printf("module=%s\n", sptest::softhsm_module_path().c_str());
        std::printf("pin=%s\n", token.user_pin().c_str());
        std::printf("key_id=%s\n", sptest::to_hex(key_id).c_str());
        std::printf("self_id=%s\n", sptest::to_hex(self_id).c_str());
        std::printf("issued_id=%s\n", sptest::to_hex(issued_id).c_str());
        std::printf("certificates=%lu\n", count);
        std::printf("der_bytes=%zu\n", total_der);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_make_token: %s\n", e.what());
        return 1;
    }
    return 0;
}
