// ECDSA on real SoftHSM2 tokens: whole reports, with the randomised signature
// verified by OpenSSL against the certificate's public key before it stands
// in the expected report; keys that are not the certificate's; key types and
// curves that have no signing scheme.
#include <gtest/gtest.h>

#include "report_text.h"
#include "support/ec_keys.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// One token whose only certificate is `certified`'s, with `held` (the same
// key unless told) under the certificate's id.
struct EcCertificate {
    TokenFolder folder;
    Token token;
    EcKey certified;
    Bytes der;
    Bytes id{0x0e, 0x0c};
    int spec;

    explicit EcCertificate(const std::string& curve, EcKeyOptions options = {})
        : EcCertificate(EcKey::generate(curve), std::nullopt, options) {}

    EcCertificate(const EcKey& key, const std::optional<EcKey>& held, EcKeyOptions options = {})
        : token(folder.add_token("ec signer")), certified(key), spec(options.derive ? 1 : 2) {
        import_ec_key_pair(token, held.value_or(key), id, options);
        der = make_self_signed_certificate(key, {.common_name = "EC Signer"});
        add_certificate(token, "EC Signer", id, der);
    }

    std::string head() const {
        std::string key = key_lines(token, id, spec, 0);
        return block("EC Signer", der.size(), key) + first("EC Signer", key, spec) + kAcquire;
    }
};

// A run that signed: the dumped signature is r then s, each of the curve's
// size, and verifies; with it filled in, the report is compared whole.
void expect_signed(const EcCertificate& c, const RunResult& r, const std::string& pin_part) {
    Bytes dumped = dumped_signature(r.out);
    EXPECT_EQ(dumped.size(), 2 * c.certified.field_bytes());
    EXPECT_TRUE(verify_sha1_ecdsa_signature(c.der, "abc", dumped));
    EXPECT_EQ(r.out, c.head() + pin_part + kHashAndSign + signature_lines(dumped) + kBanner);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(Ecdsa, EachNistCurveSignsWithTheKeySpecItsDeriveFlagGives) {
    for (const char* curve : {"P-256", "P-384", "P-521"}) {
        for (bool derive : {false, true}) {
            SCOPED_TRACE(std::string(curve) + (derive ? " with derive" : " without derive"));
            EcCertificate c(curve, {.derive = derive});
            RunResult r = run(c.folder, c.token.user_pin().c_str());
            expect_signed(c, r, pin_lines(c.spec));
        }
    }
}

// With the private key readable before login its own flag tells the key
// spec, and it signs with no PIN at all.
TEST(Ecdsa, KeyVisibleWithoutLoginSignsWithoutPin) {
    EcCertificate c("P-256", {.derive = true, .private_key_is_private = false, .with_public_key = false});
    RunResult r = run(c.folder);
    expect_signed(c, r, "");
}

TEST(Ecdsa, KeyThatIsNotTheCertificatesIsRefused) {
    struct Case {
        const char* certified;
        const char* held;
    } cases[] = {
        {"P-256", "P-256"},  // another key on the same curve
        {"P-256", "P-384"},  // a longer signature than the certificate's curve makes
        {"P-521", "P-256"},  // a shorter one
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.certified) + " certificate, " + test.held + " key");
        EcCertificate c(EcKey::generate(test.certified), EcKey::generate(test.held));
        RunResult r = run(c.folder, c.token.user_pin().c_str());
        EXPECT_EQ(r.out, c.head() + pin_lines(2) + kHashAndSign + signing_failure(kBadSignature));
        EXPECT_EQ(r.err, run_stderr());
        EXPECT_EQ(r.exit_code, 1);
    }
}

// A key of one type under a certificate of the other: each scheme checks
// against the certificate's key, whatever type that is.
TEST(Ecdsa, KeyAndCertificateOfDifferentTypesAreRefused) {
    TokenFolder folder;
    Token token = folder.add_token("mixed types");
    EcKey ec = EcKey::generate("P-256");
    RsaKey rsa = RsaKey::generate();
    // The EC key under an RSA certificate, the RSA key under an EC one.
    import_ec_key_pair(token, ec, {0x01});
    Bytes rsa_certificate = make_self_signed_certificate(rsa, {.common_name = "A"});
    add_certificate(token, "A", {0x01}, rsa_certificate);
    RunResult r = run(folder, token.user_pin().c_str());
    std::string key = key_lines(token, {0x01}, 2, 0);
    EXPECT_EQ(r.out, block("A", rsa_certificate.size(), key) + first("A", key, 2) + kAcquire + pin_lines(2) +
                         kHashAndSign + signing_failure(kBadSignature));
    EXPECT_EQ(r.err, run_stderr());
    EXPECT_EQ(r.exit_code, 1);

    TokenFolder other_folder;
    Token other = other_folder.add_token("mixed types");
    other.import_rsa_key_pair(rsa, {0x02});
    Bytes ec_certificate = make_self_signed_certificate(ec, {.common_name = "B"});
    add_certificate(other, "B", {0x02}, ec_certificate);
    RunResult r2 = run(other_folder, other.user_pin().c_str());
    key = key_lines(other, {0x02}, 1);
    EXPECT_EQ(r2.out, block("B", ec_certificate.size(), key) + first("B", key, 1) + kAcquire + pin_lines(1) +
                          kHashAndSign + signing_failure(kBadSignature));
    EXPECT_EQ(r2.err, run_stderr());
    EXPECT_EQ(r2.exit_code, 1);
}

// The token could sign with these; the platform has no scheme for them and
// says so rather than handing back what it cannot check.
TEST(Ecdsa, CurvesAndKeyTypesWithoutASchemeAreBadAlgorithms) {
    for (const char* curve : {"secp256k1", "brainpoolP256r1", "ED25519"}) {
        SCOPED_TRACE(curve);
        EcCertificate c(curve);
        RunResult r = run(c.folder, c.token.user_pin().c_str());
        EXPECT_EQ(r.out, c.head() + pin_lines(2) + kHashAndSign + signing_failure(kBadAlgid));
        EXPECT_EQ(r.exit_code, 1);
    }
}

}  // namespace
