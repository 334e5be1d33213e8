// Choosing the token with SIGNPROBE_TOKEN: the personal store holds only the
// tokens the URI matches, so the first certificate, and the key that signs,
// are the chosen token's; a URI that cannot choose is refused before any
// token is read.
#include <gtest/gtest.h>

#include "report_text.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// Two cards in one reader set, each with one signing certificate and its key.
struct TwoCards {
    TokenFolder folder;
    Token one;
    Token two;
    RsaKey key_one;
    RsaKey key_two;
    Bytes der_one;
    Bytes der_two;

    TwoCards()
        : one(folder.add_token("Card One", "12345678", "1111")),
          two(folder.add_token("Card Two;x", "12345678", "2222")),
          key_one(one.add_rsa_key_pair({0x01})),
          key_two(two.add_rsa_key_pair({0x02}, 2048, {.decrypt = false})) {
        der_one = make_self_signed_certificate(key_one, {.common_name = "One"});
        der_two = make_self_signed_certificate(key_two, {.common_name = "Two"});
        add_certificate(one, "One", {0x01}, der_one);
        add_certificate(two, "Two", {0x02}, der_two);
    }

    RunResult run_with(const std::string& uri, const std::string& pin) const {
        return run(folder, pin.c_str(), {{"SIGNPROBE_TOKEN", uri}});
    }
};

std::string signed_report(const std::string& name, const Bytes& der, const std::string& key_part, int spec,
                          const Bytes& reference) {
    return block(name, der.size(), key_part) + first(name, key_part, spec) + kAcquire + pin_lines(spec) +
           kHashAndSign + signature_lines(reference) + kBanner;
}

TEST(TokenChoice, TheChosenTokensFirstCertificateSigns) {
    TwoCards cards;
    Bytes reference_one = openssl_cli_sign_sha1(cards.key_one.write_private_key_pem(cards.folder.path(), "one.pem"), "abc");
    Bytes reference_two = openssl_cli_sign_sha1(cards.key_two.write_private_key_pem(cards.folder.path(), "two.pem"), "abc");
    std::string two_lines = key_lines(cards.two, {0x02}, 2);
    std::string one_lines = key_lines(cards.one, {0x01}, 1);
    struct Case {
        std::string uri;
        bool picks_two;
    } cases[] = {
        {"pkcs11:token=Card%20Two%3Bx", true},
        {"pkcs11:token=Card%20One", false},
        {"pkcs11:serial=" + cards.two.serial(), true},
        {"pkcs11:manufacturer=SoftHSM%20project;serial=" + cards.one.serial(), false},
        {"pkcs11:model=SoftHSM%20v2;token=Card%20Two%3Bx", true},
        // The container URI of a key names its token: pasted back, it
        // chooses that token.
        {container(cards.two.label(), cards.two.serial(), {0x02}), true},
    };
    for (const Case& c : cases) {
        const Token& token = c.picks_two ? cards.two : cards.one;
        RunResult r = cards.run_with(c.uri, token.user_pin());
        std::string expected = c.picks_two ? signed_report("Two", cards.der_two, two_lines, 2, reference_two)
                                           : signed_report("One", cards.der_one, one_lines, 1, reference_one);
        EXPECT_EQ(r.out, expected) << c.uri;
        EXPECT_EQ(r.err, run_stderr()) << c.uri;
        EXPECT_EQ(r.exit_code, 0) << c.uri << r.describe();
        // What the run printed is a signature by the chosen certificate's key.
        EXPECT_TRUE(verify_sha1_rsa_signature(c.picks_two ? cards.der_two : cards.der_one, "abc",
                                              dumped_signature(r.out)))
            << c.uri;
    }
}

TEST(TokenChoice, AUriMatchingEveryTokenLeavesTheStoreWhole) {
    TwoCards cards;
    RunResult whole = run(cards.folder);
    ASSERT_EQ(sorted_blocks(whole.out).size(), 2u) << whole.out;
    for (const char* uri : {"pkcs11:", "pkcs11:model=SoftHSM%20v2", "pkcs11:manufacturer=SoftHSM%20project", ""}) {
        RunResult r = run(cards.folder, nullptr, {{"SIGNPROBE_TOKEN", uri}});
        EXPECT_EQ(r.out, whole.out) << uri;
        EXPECT_EQ(r.err, whole.err) << uri;
    }
}

TEST(TokenChoice, NoTokenMatchesIsAnEmptyStore) {
    TwoCards cards;
    RunResult r = cards.run_with("pkcs11:token=Card%20Three", "1111");
    EXPECT_EQ(r.out, kSelect + "no certificate in the store: nothing to sign with\n");
    EXPECT_EQ(r.err,
              "signprobe: no certificate in the store; what it looked at:\n"
              "  PKCS#11 module " + softhsm_module_path() +
                  ": 3 slots, 0 tokens, 1 not initialised, 2 not matching SIGNPROBE_TOKEN\n");
    EXPECT_EQ(r.exit_code, 1);
}

// A URI that cannot choose a token is a store that cannot be opened; the
// reason is on standard error, and the value itself is not repeated there:
// it may hold a PIN.
TEST(TokenChoice, AUriThatCannotChooseIsRefused) {
    TwoCards cards;
    const std::string not_uri = "signprobe: SIGNPROBE_TOKEN is not a PKCS#11 URI: ";
    const std::string token_only =
        "signprobe: SIGNPROBE_TOKEN chooses a token by its token, manufacturer, serial and model attributes only\n";
    struct Case {
        std::string uri;
        std::string err;
    } cases[] = {
        {"Card One", not_uri + "URI scheme must be 'pkcs11:'\n"},
        {"pkcs11:token=Card%2", not_uri + "URI encoding invalid or corrupted\n"},
        {"pkcs11:token", not_uri + "URI syntax is invalid\n"},
        {"pkcs11:library-version=x", not_uri + "URI version component is invalid\n"},
        {"pkcs11:tokn=Card%20One", not_uri + "unknown attribute\n"},
        {"pkcs11:token=Card%20One;type=bogus", not_uri + "unknown attribute\n"},
        {"pkcs11:slot-id=1", token_only},
        {"pkcs11:slot-description=x", token_only},
        {"pkcs11:library-description=x", token_only},
        {"pkcs11:token=Card%20One?module-name=softhsm2", token_only},
        {"pkcs11:token=Card%20One?pin-value=1111", token_only},
    };
    for (const Case& c : cases) {
        RunResult r = cards.run_with(c.uri, "1111");
        EXPECT_EQ(r.out, "error with CertOpenStore\nerror num -2147024809\n") << c.uri;
        EXPECT_EQ(r.err, c.err) << c.uri;
        EXPECT_EQ(r.exit_code, 1) << c.uri;
    }
}

// The container URI is p11-kit's encoding of the token's label and serial
// and of the key's id; the whole record still fits the 500-byte buffer with
// the longest label a token can have.
TEST(TokenChoice, ContainerUriOfAFullLabelFitsTheRecord) {
    TokenFolder folder;
    std::string label = "Qualified signature card #1 (x)";
    label += std::string(32 - label.size(), '.');
    Token token = folder.add_token(label);
    RsaKey key = token.add_rsa_key_pair({0x45, 0x00, 0xff}, 2048, {.decrypt = false});
    Bytes der = make_self_signed_certificate(key, {.common_name = "Full"});
    add_certificate(token, "Full", {0x45, 0x00, 0xff}, der);
    RunResult r = run(folder, token.user_pin().c_str());
    std::string uri = "pkcs11:token=Qualified%20signature%20card%20%231%20%28x%29.;serial=" + token.serial() +
                      ";id=%45%00%FF;type=private";
    std::string lines = "Container name = \n  " + uri + "\nProvider name = \n  SoftHSM v2 \"" + label +
                        "\" (libsofthsm2.so)\nProvider type number = \n  1\nKey spec type number = \n  2\n";
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    EXPECT_EQ(r.out, signed_report("Full", der, lines, 2, reference));
    // Pasted back, it chooses the same token.
    RunResult again = run(folder, token.user_pin().c_str(), {{"SIGNPROBE_TOKEN", uri}});
    EXPECT_EQ(again.out, r.out);
}

}  // namespace
