#include "support/certificates.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "support/files.h"
#include "support/openssl_owners.h"

namespace sptest {

namespace {

std::string openssl_failure(std::string_view what) {
    return std::string(what) + " failed (OpenSSL)";
}

using X509Ptr = X509Owner;

X509Ptr parse_certificate(const Bytes& der) { return parse_x509(der); }

// Calls the encoder twice, as OpenSSL's i2d functions allow: with a null output to learn the
// length, then into a buffer of that length. The second call moves the pointer past what it wrote,
// so it is given the separate variable p.
template <typename T, typename Encoder>
Bytes encode_der(const T* object, Encoder encoder) {
    int size = encoder(object, nullptr);
    if (size <= 0) {
        throw std::runtime_error(openssl_failure("DER encoding"));
    }
    Bytes out(static_cast<std::size_t>(size));
    unsigned char* p = out.data();
    encoder(object, &p);
    return out;
}

Bytes name_der(const X509_NAME* name) {
    return encode_der(name, [](const X509_NAME* n, unsigned char** p) {
        return i2d_X509_NAME(n, p);
    });
}

// Gives the number as big-endian bytes without leading zeros, so the exponent 65537 becomes 01 00
// 01. OpenSSL allocates the number because bn starts as null, which makes this function its owner.
// BN_clear_free also wipes it, as component() can ask for private values.
Bytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr) {
        throw std::runtime_error(openssl_failure(std::string("reading RSA parameter ") + name));
    }
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

using X509NamePtr = X509NameOwner;

X509NamePtr build_name(const NameFields& fields) {
    X509NamePtr name(X509_NAME_new());
    if (!name) {
        throw std::runtime_error(openssl_failure("X509_NAME_new"));
    }
    std::vector<std::pair<std::string, std::string>> entries = fields.entries;
    if (entries.empty()) {
        const std::pair<const char*, const std::string*> standard[] = {
            {"O", &fields.organization},
            {"OU", &fields.organizational_unit},
            {"CN", &fields.common_name},
            {"emailAddress", &fields.email_address},
        };
        for (const auto& [field, value] : standard) {
            if (!value->empty()) {
                entries.emplace_back(field, *value);
            }
        }
    }
    for (const auto& [field, value] : entries) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
        int type = MBSTRING_UTF8;
        int length = static_cast<int>(value.size());
        ASN1_STRING* typed = nullptr;
        if (fields.string_type != 0) {
            // The UTF-8 value written in the string type asked for.
            if (ASN1_mbstring_copy(&typed, bytes, length, MBSTRING_UTF8, ASN1_tag2bit(fields.string_type)) <= 0) {
                throw std::runtime_error(openssl_failure("writing name entry " + field + "=" + value));
            }
            type = ASN1_STRING_type(typed);
            bytes = ASN1_STRING_get0_data(typed);
            length = ASN1_STRING_length(typed);
        }
        int added = X509_NAME_add_entry_by_txt(name.get(), field.c_str(), type, bytes, length, -1, 0);
        ASN1_STRING_free(typed);
        if (added != 1) throw std::runtime_error(openssl_failure("adding name entry " + field + "=" + value));
    }
    return name;
}

}  // namespace

// ---------------------------------------------------------------- RsaKey

RsaKey::RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {
    // The other methods hand the key to OpenSSL without a check of their own, so a null one is
    // refused here.
    if (!key_) {
        throw std::invalid_argument("RsaKey without a key");
    }
}

RsaKey RsaKey::generate(unsigned bits) {
    // For "RSA" the variadic argument is read as a size_t, so the cast is needed: an unsigned int
    // can be narrower than what is read.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
    if (key == nullptr) {
        throw std::runtime_error(openssl_failure("generating an RSA key of " +
                                                 std::to_string(bits) + " bits"));
    }
    // Copies of an RsaKey share this one key, and the last of them frees it.
    return RsaKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

const RsaKey& RsaKey::shared_8192() {
    // Making an 8192-bit key takes from seconds to a minute; the suite keeps
    // one made for it (a test key, never used for anything else).
    static const RsaKey key = [] {
        if (FILE* file = std::fopen(SIGNPROBE_TEST_RSA8192_PEM, "r")) {
            EVP_PKEY* loaded = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
            std::fclose(file);
            if (loaded != nullptr) return RsaKey(std::shared_ptr<EVP_PKEY>(loaded, EVP_PKEY_free));
        }
        // Reached when the file cannot be opened or holds no readable key: the tests still get a
        // key, only more slowly.
        return generate(8192);
    }();
    return key;
}

unsigned RsaKey::bits() const {
    return static_cast<unsigned>(EVP_PKEY_get_bits(key_.get()));
}

Bytes RsaKey::modulus() const {
    return bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N);
}

Bytes RsaKey::public_exponent() const {
    return bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E);
}

// The SubjectPublicKeyInfo form, which names the algorithm along with the key, not the bare
// modulus and exponent.
Bytes RsaKey::public_key_der() const {
    return encode_der(key_.get(), [](const EVP_PKEY* k, unsigned char** p) {
        return i2d_PUBKEY(k, p);
    });
}

std::string RsaKey::private_key_pem() const {
    BioOwner bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the PEM is not encrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw std::runtime_error(openssl_failure("PEM_write_bio_PrivateKey"));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, which is freed with bio and need not end in a zero
    // byte, so the text is copied by its length.
    return std::string(data, static_cast<std::size_t>(size));
}

std::filesystem::path RsaKey::write_private_key_pem(const std::filesystem::path& folder,
                                                    std::string_view file_name) const {
    std::filesystem::path file = folder / std::filesystem::path(file_name);
    write_binary_file(file, private_key_pem());
    return file;
}

// Takes OpenSSL's parameter names, such as OSSL_PKEY_PARAM_RSA_FACTOR1 for a prime. A name the key
// has no number for throws.
Bytes RsaKey::component(const char* name) const {
    return bn_param(key_.get(), name);
}

// ---------------------------------------------------------------- certificates

Bytes make_certificate(EVP_PKEY* subject_key, const NameFields& subject, EVP_PKEY* issuer_key,
                       const NameFields& issuer, int days) {
    CertificateTraits traits;
    traits.days = days;
    return make_certificate(subject_key, subject, issuer_key, issuer, traits);
}

Bytes make_certificate(EVP_PKEY* subject_key, const NameFields& subject, EVP_PKEY* issuer_key,
                       const NameFields& issuer, const CertificateTraits& traits) {
    long days = traits.days;
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        throw std::runtime_error(openssl_failure("X509_new"));
    }
    // Random positive serials keep certificates of one key distinct.
    BignumOwner serial(BN_new());
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        throw std::runtime_error(openssl_failure("setting the serial number"));
    }
    bool valid_from = traits.not_before
                          ? ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(*traits.not_before)) != nullptr
                          : X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    bool valid_to = traits.not_after
                        ? ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(*traits.not_after)) != nullptr
                        : X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L) != nullptr;
    if (!valid_from || !valid_to) {
        throw std::runtime_error(openssl_failure("setting the validity"));
    }
    X509NamePtr subject_name = build_name(subject);
    X509NamePtr issuer_name = build_name(issuer);
    if (X509_set_subject_name(cert.get(), subject_name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), issuer_name.get()) != 1 ||
        X509_set_pubkey(cert.get(), subject_key) != 1) {
        throw std::runtime_error(openssl_failure("filling the certificate"));
    }
    std::vector<std::pair<int, std::string>> extensions;
    if (traits.ca) {
        extensions.emplace_back(NID_basic_constraints,
                                traits.basic_constraints.empty() ? "critical,CA:TRUE" : traits.basic_constraints);
        extensions.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (!traits.key_usage.empty()) {
        extensions.emplace_back(NID_key_usage, "critical," + traits.key_usage);
    }
    if (traits.key_identifiers) {
        extensions.emplace_back(NID_subject_key_identifier, "hash");
        extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
    }
    extensions.insert(extensions.end(), traits.extensions.begin(), traits.extensions.end());
    for (const auto& [nid, value] : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
        // The authority key identifier is the hash of the issuer's key.
        if (X509V3_set_issuer_pkey(&context, issuer_key) != 1) {
            throw std::runtime_error(openssl_failure("X509V3_set_issuer_pkey"));
        }
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (extension == nullptr || X509_add_ext(cert.get(), extension, -1) != 1) {
            X509_EXTENSION_free(extension);
            throw std::runtime_error(openssl_failure("adding the extension " + value));
        }
        X509_EXTENSION_free(extension);
    }
    if (!subject.subject_alt_name.empty()) {
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, subject.subject_alt_name.c_str());
        bool added = extension != nullptr && X509_add_ext(cert.get(), extension, -1) == 1;
        X509_EXTENSION_free(extension);
        if (!added) throw std::runtime_error(openssl_failure("adding the subjectAltName"));
    }
    // EdDSA signs the message itself: it takes no digest.
    const EVP_MD* digest = EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (X509_sign(cert.get(), issuer_key, digest) <= 0) {
        throw std::runtime_error(openssl_failure("X509_sign"));
    }
    return encode_der(cert.get(), [](const X509* c, unsigned char** p) {
        return i2d_X509(c, p);
    });
}

Bytes make_certificate(const RsaKey& subject_key, const NameFields& subject,
                       const RsaKey& issuer_key, const NameFields& issuer, int days) {
    return make_certificate(subject_key.pkey(), subject, issuer_key.pkey(), issuer, days);
}

// The subject stands in for the issuer too, so both names in the certificate have the same DER.
Bytes make_self_signed_certificate(const RsaKey& key, const NameFields& subject, int days) {
    return make_certificate(key, subject, key, subject, days);
}

Bytes make_crl(EVP_PKEY* signer_key, const NameFields& issuer, const std::vector<CrlEntry>& revoked,
               long long this_update, long long next_update) {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    X509NamePtr name = build_name(issuer);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(ASN1_TIME_set(nullptr, static_cast<time_t>(this_update)),
                                                               ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_set(nullptr, static_cast<time_t>(next_update)),
                                                               ASN1_TIME_free);
    if (!crl || !last || !next || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), name.get()) != 1 || X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 ||
        X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
        throw std::runtime_error(openssl_failure("making a CRL"));
    }
    for (const CrlEntry& entry : revoked) {
        X509Ptr certificate = parse_certificate(entry.certificate);
        X509_REVOKED* item = X509_REVOKED_new();
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> when(
            ASN1_TIME_set(nullptr, static_cast<time_t>(entry.revoked_at)), ASN1_TIME_free);
        bool made = certificate && item != nullptr && when &&
                    X509_REVOKED_set_serialNumber(item, X509_get_serialNumber(certificate.get())) == 1 &&
                    X509_REVOKED_set_revocationDate(item, when.get()) == 1;
        if (made && entry.reason >= 0) {
            ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
            made = code != nullptr && ASN1_ENUMERATED_set(code, entry.reason) == 1 &&
                   X509_REVOKED_add1_ext_i2d(item, NID_crl_reason, code, 0, 0) == 1;
            ASN1_ENUMERATED_free(code);
        }
        if (!made || X509_CRL_add0_revoked(crl.get(), item) != 1) {
            X509_REVOKED_free(item);
            throw std::runtime_error(openssl_failure("adding a revoked certificate to a CRL"));
        }
    }
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), signer_key, EVP_sha256()) <= 0)
        throw std::runtime_error(openssl_failure("X509_CRL_sign"));
    return encode_der(crl.get(), [](const X509_CRL* c, unsigned char** p) { return i2d_X509_CRL(c, p); });
}

std::string certificate_pem(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    BioOwner bio(BIO_new(BIO_s_mem()));
    if (!x || !bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) {
        throw std::runtime_error(openssl_failure("PEM_write_bio_X509"));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Authority::Authority(const std::string& common_name, const Authority* issuer) {
    name.common_name = common_name;
    CertificateTraits traits;
    traits.ca = true;
    traits.days = 3650;
    const Authority& signer = issuer != nullptr ? *issuer : *this;
    der = make_certificate(key.pkey(), name, signer.key.pkey(), signer.name, traits);
}

Authority::Authority(NameFields subject, CertificateTraits traits, const Authority* issuer,
                     const NameFields* issuer_name)
    : name(std::move(subject)) {
    traits.key_identifiers = true;
    if (traits.days == 365) traits.days = 3650;
    const Authority& signer = issuer != nullptr ? *issuer : *this;
    der = make_certificate(key.pkey(), name, signer.key.pkey(), issuer_name != nullptr ? *issuer_name : signer.name,
                           traits);
}

std::string crl_pem(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())),
                                                            X509_CRL_free);
    BioOwner bio(BIO_new(BIO_s_mem()));
    if (!crl || !bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) {
        throw std::runtime_error(openssl_failure("PEM_write_bio_X509_CRL"));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The names come out as whole DER structures and the serial as a DER INTEGER with its tag and
// length, so a serial of 5 gives 02 01 05. PKCS#11 keeps a certificate's subject, issuer and
// serial number in the same form.
std::optional<CertificateNames> certificate_names(const Bytes& der) {
    X509Ptr parsed = parse_certificate(der);
    if (!parsed) {
        return std::nullopt;
    }
    return CertificateNames{
        name_der(X509_get_subject_name(parsed.get())),
        name_der(X509_get_issuer_name(parsed.get())),
        encode_der(X509_get0_serialNumber(parsed.get()),
                   [](const ASN1_INTEGER* i, unsigned char** p) { return i2d_ASN1_INTEGER(i, p); }),
    };
}

}  // namespace sptest
