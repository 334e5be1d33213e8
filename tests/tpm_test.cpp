// Whole runs on a TPM 2.0 token: swtpm behind tpm2-abrmd, tpm2-pkcs11, keys
// made inside the TPM. The listing is what pkcs11-tool lists, and the first
// certificate's key signs with a signature OpenSSL verifies.
#include <gtest/gtest.h>

#include "peer_report.h"
#include "report_text.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/tpm_token.h"

namespace {

using namespace sptest;
using namespace report;

// The TPM's certificates are issued by the tests' CA, known to no one here.
Tested tpm_tested(const PeerListing& listing, const TpmToken& token) {
    return Tested(listing.name(0), token.label(), {unchained(listing.name(0), kNoLocalIssuer, "signprobe test CA")});
}

// The keys tpm2_ptool made, by their certificates' labels: tpm2-pkcs11 lets
// an RSA key decrypt (a key-exchange key) and gives an EC key no derive (a
// signature key).
MadeKeys made_by_tpm(const TpmToken& token) {
    return [&token](const std::string& name, const Bytes&) -> std::optional<MadeKey> {
        for (const TpmKey& key : token.keys()) {
            if (key.label != name) continue;
            if (key.algorithm == "rsa2048") return MadeKey{1, 1};
            if (key.algorithm == "ecc256") return MadeKey{2, 0};
        }
        return std::nullopt;
    };
}

TEST(Tpm, RsaKeyMadeByTheTpmListsAsPkcs11ToolAndSigns) {
    TpmToken token;
    const TpmKey& key = token.keys().at(0);
    PeerListing expected = peer_listing(token, made_by_tpm(token));
    ASSERT_EQ(expected.size(), 1u);
    Bytes reference = token.tool().sign_sha1_rsa(token.label(), key.id, token.user_pin(), "abc", token.scratch());
    ASSERT_TRUE(verify_sha1_rsa_signature(key.certificate, "abc", reference));

    RunResult r = run_on(token, token.user_pin());
    EXPECT_EQ(r.out, expected.head() + pin_lines(expected.spec(0)) + kHashAndSign + signature_lines(reference) +
                         kBanner);
    EXPECT_EQ(r.err, tpm_tested(expected, token).signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(verify_sha1_rsa_signature(key.certificate, "abc", dumped_signature(r.out)));
}

// The TPM's own answers to a PIN that is wrong or missing, told as a card's.
TEST(Tpm, WrongOrMissingPinIsReportedAndSigningThenFails) {
    TpmToken token;
    PeerListing expected = peer_listing(token, made_by_tpm(token));
    ASSERT_EQ(expected.size(), 1u);
    std::string pin = pin_lines(expected.spec(0));
    Tested tested = tpm_tested(expected, token);
    struct Case {
        std::optional<std::string> pin;
        std::string tail;
        std::string err;
    } cases[] = {
        {"9999",
         pin + "error with CryptSetProvParam...Last error : " + std::to_string(kWrongPin) + kHashAndSign +
             signing_failure(kNotAuthenticated),
         // tpm2-pkcs11 writes its errors on standard error whatever its log level.
         "ERROR: Esys_Unseal: tpm:session(1):the authorization HMAC check failed and DA counter incremented\n"
         "ERROR: Error unsealing wrapping key\n" +
             tested.wrong_pin_end("wrong PIN", "")},
        {std::nullopt, kHashAndSign + signing_failure(kNotAuthenticated),
         tested.not_signed(kNoPinNoTerminal, {kPipedPinNext})},
    };
    for (const Case& c : cases) {
        RunResult r = run_on(token, c.pin);
        EXPECT_EQ(r.out, expected.head() + c.tail) << "PIN " << c.pin.value_or("(none)");
        EXPECT_EQ(r.err, c.err) << "PIN " << c.pin.value_or("(none)");
        EXPECT_EQ(r.exit_code, 1);
    }
}

// The EC P-256 key TPMs make, signing with ECDSA.
TEST(Tpm, EcKeyMadeByTheTpmListsAsPkcs11ToolAndSigns) {
    TpmToken token({.rsa_key = false, .ec_key = true});
    const TpmKey& key = token.keys().at(0);
    PeerListing expected = peer_listing(token, made_by_tpm(token));
    ASSERT_EQ(expected.size(), 1u);

    RunResult r = run_on(token, token.user_pin());
    // ECDSA signatures are randomised: the dump is verified, then taken as
    // the signature the whole report shows.
    Bytes dumped = dumped_signature(r.out);
    EXPECT_EQ(dumped.size(), 64u);
    EXPECT_TRUE(verify_sha1_ecdsa_signature(key.certificate, "abc", dumped));
    EXPECT_EQ(r.out, expected.head() + pin_lines(expected.spec(0)) + kHashAndSign + signature_lines(dumped) +
                         kBanner);
    EXPECT_EQ(r.err, tpm_tested(expected, token).signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

}  // namespace
