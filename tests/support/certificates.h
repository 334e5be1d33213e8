// Keys and X.509 certificates made with OpenSSL for the tests' tokens and
// stores. Nothing here knows PKCS#11.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace sptest {

// An RSA key pair held in OpenSSL. Copies share the key.
class RsaKey {
public:
    static RsaKey generate(unsigned bits = 2048);
    // Generated on first use and kept for the rest of the test process:
    // an 8192-bit key takes seconds to make.
    static const RsaKey& shared_8192();

    explicit RsaKey(std::shared_ptr<EVP_PKEY> key);

    EVP_PKEY* pkey() const { return key_.get(); }
    const std::shared_ptr<EVP_PKEY>& shared() const { return key_; }
    unsigned bits() const;

    Bytes modulus() const;           // big-endian, no leading zeros
    Bytes public_exponent() const;
    Bytes public_key_der() const;    // SubjectPublicKeyInfo
    std::string private_key_pem() const;  // unencrypted PKCS#8
    // Writes private_key_pem() to <folder>/<file_name> and returns the path.
    std::filesystem::path write_private_key_pem(const std::filesystem::path& folder,
                                                std::string_view file_name = "key.pem") const;
    // One of the key's numbers by its OpenSSL parameter name
    // (OSSL_PKEY_PARAM_RSA_*), big-endian.
    Bytes component(const char* name) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// Distinguished-name fields. Empty fields are left out; written in the order
// O, OU, CN, emailAddress. When `entries` is not empty it is used instead,
// exactly in its order (any OpenSSL short name, repeats allowed).
// subject_alt_name, for a certificate's subject only: its subjectAltName
// extension in OpenSSL's configuration syntax ("DNS:host,email:who@x.org");
// empty, none.
struct NameFields {
    std::string common_name;
    std::string organization;
    std::string organizational_unit;
    std::string email_address;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string subject_alt_name;
    // The entries' ASN.1 string type (V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING,
    // ...); 0, OpenSSL's default (UTF8String).
    int string_type = 0;
};

// A certificate for `subject_key`, SHA-256 signed; notBefore is an hour ago,
// notAfter `days` from now (negative: already expired). Returns the DER.
Bytes make_self_signed_certificate(const RsaKey& key, const NameFields& subject = {},
                                   int days = 365);
Bytes make_certificate(const RsaKey& subject_key, const NameFields& subject,
                       const RsaKey& issuer_key, const NameFields& issuer, int days = 365);
// The same for any OpenSSL keys; an Ed25519 issuer signs without a digest.
Bytes make_certificate(EVP_PKEY* subject_key, const NameFields& subject, EVP_PKEY* issuer_key,
                       const NameFields& issuer, int days = 365);

// What a certificate says of itself beyond its names and key.
struct CertificateTraits {
    // Validity in seconds since 1970 (UTC); unset: an hour ago, and `days`
    // from now.
    std::optional<long long> not_before;
    std::optional<long long> not_after;
    int days = 365;
    bool ca = false;        // basicConstraints CA:TRUE, and a key usage of keyCertSign, cRLSign
    std::string key_usage;  // OpenSSL's names ("digitalSignature,keyEncipherment"); empty: no extension
    // A CA's basicConstraints in OpenSSL's syntax ("critical,CA:TRUE,pathlen:0"); empty: "critical,CA:TRUE".
    std::string basic_constraints;
    // subjectKeyIdentifier and authorityKeyIdentifier, hashes of the keys, as
    // CAs write them: what tells apart two CA certificates of one name.
    bool key_identifiers = false;
    // Further extensions in OpenSSL's configuration syntax, by NID
    // ({NID_policy_constraints, "critical,requireExplicitPolicy:0"}).
    std::vector<std::pair<int, std::string>> extensions;
};
Bytes make_certificate(EVP_PKEY* subject_key, const NameFields& subject, EVP_PKEY* issuer_key,
                       const NameFields& issuer, const CertificateTraits& traits);

// A CRL of `issuer` (its name), signed with `signer_key`: the issuer's own
// key, or another one for a CRL that does not verify. Each entry revokes a
// certificate (its DER) at a time (seconds since 1970), with a reason
// (CRL_REASON_*) or none (-1). Returns the DER.
struct CrlEntry {
    Bytes certificate;
    long long revoked_at = 0;
    int reason = -1;
};
Bytes make_crl(EVP_PKEY* signer_key, const NameFields& issuer, const std::vector<CrlEntry>& revoked,
               long long this_update, long long next_update);
// The PEM of a DER CRL, as `openssl rehash` finds it in a trust folder.
std::string crl_pem(const Bytes& der);
// The PEM of a DER certificate, for a trust bundle or folder.
std::string certificate_pem(const Bytes& der);

// A CA certificate of ten years: self-signed, or issued by `issuer`.
struct Authority {
    RsaKey key = RsaKey::generate();
    NameFields name;
    Bytes der;

    explicit Authority(const std::string& common_name, const Authority* issuer = nullptr);
    // With key identifiers and traits of its own, issued by `issuer`'s key
    // under the name `issuer_name` (the issuer's own where it has none).
    Authority(NameFields subject, CertificateTraits traits, const Authority* issuer = nullptr,
              const NameFields* issuer_name = nullptr);
};

// The DER of a certificate's subject, issuer and serial number, as a token's
// certificate object carries them; none when der is not a certificate.
struct CertificateNames {
    Bytes subject;
    Bytes issuer;
    Bytes serial_number;
};
std::optional<CertificateNames> certificate_names(const Bytes& der);

}  // namespace sptest
