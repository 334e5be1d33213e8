// Whole runs on opencryptoki's software token, made by opencryptoki's own
// tools behind its slot daemon: the listing is what pkcs11-tool lists, and
// the first certificate's key signs with a signature OpenSSL verifies.
#include <gtest/gtest.h>

#include "peer_report.h"
#include "report_text.h"
#include "support/files.h"
#include "support/openssl_check.h"
#include "support/opencryptoki_token.h"
#include "support/process.h"
#include "support/token_tools.h"

namespace {

using namespace sptest;
using namespace report;

void write_certificate(const OpencryptokiToken& token, const Bytes& der, const Bytes& id, const std::string& label) {
    std::filesystem::path file = token.scratch() / (to_hex(id) + ".crt.der");
    write_binary_file(file, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    token.tool_logged_in({"--write-object", file.string(), "--type", "cert", "--id", to_hex(id), "--label", label});
}

TEST(Opencryptoki, KeyPairMadeOnTheTokenListsAsPkcs11ToolAndSigns) {
    OpencryptokiToken token;
    token.tool_logged_in({"--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "ock key"});
    TestCa ca(token.scratch());
    Bytes certificate = ca.issue(token.tool().public_key_value(token.label(), {0x01}), "Ock Signer");
    write_certificate(token, certificate, {0x01}, "ock key");
    // A CA certificate: no key on the token.
    write_certificate(token, ca.certificate(), {0x99}, "test CA");

    // A key pair pkcs11-tool makes with no usage named may decrypt as well
    // as sign: a key-exchange RSA key.
    PeerListing expected = peer_listing(token, [](const std::string& name, const Bytes&) -> std::optional<MadeKey> {
        if (name == "ock key") return MadeKey{1, 1};
        return std::nullopt;
    });
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(expected.id(0), Bytes{0x01}) << "opencryptoki lists objects in the order they were made";
    Bytes reference = token.tool().sign_sha1_rsa(token.label(), {0x01}, token.user_pin(), "abc", token.scratch());
    ASSERT_TRUE(verify_sha1_rsa_signature(certificate, "abc", reference));

    RunResult r = run_on(token, token.user_pin());
    EXPECT_EQ(r.out, expected.head() + pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
    // Its issuer is on the token, but no anchor of this machine: the issuer is named.
    const std::string name = expected.name(0);
    EXPECT_EQ(r.err, Tested(name, token.label(),
                            {unchained(name, "self-signed certificate in certificate chain, at \"signprobe test CA\"",
                                       "signprobe test CA")})
                         .signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(verify_sha1_rsa_signature(certificate, "abc", dumped_signature(r.out)));
}

// What `pkcs11-tool --write-object --type privkey` leaves: a private key and
// its certificate under one id, no public key. Before login nothing shows
// that the key is there; after it the key signs.
TEST(Opencryptoki, PrivateKeyWithoutPublicKeySignsAfterThePin) {
    OpencryptokiToken token;
    std::filesystem::path key = token.scratch() / "imported.pem";
    std::filesystem::path certificate_file = token.scratch() / "imported.der";
    run_checked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-subj",
                 "/CN=Imported", "-days", "2", "-outform", "DER", "-out", certificate_file.string()});
    token.tool_logged_in({"--write-object", key.string(), "--type", "privkey", "--id", "02", "--label", "imported"});
    Bytes certificate = read_binary_file(certificate_file);
    write_certificate(token, certificate, {0x02}, "imported");

    PeerListing expected = peer_listing(token, no_keys);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected.spec(0), 0) << "no key shows before the login";
    Bytes reference = openssl_cli_sign_sha1(key, "abc");

    // Without a record the acquired key's spec, a signature key's, picks the PIN.
    Tested imported(expected.name(0), token.label());
    struct Case {
        std::optional<std::string> pin;
        std::string tail;
        std::string err;
        int exit_code;
    } cases[] = {
        {token.user_pin(), pin_lines(2) + kHashAndSign + signature_lines(reference) + kBanner, imported.signed_ok(), 0},
        {std::nullopt, kHashAndSign + signing_failure(kNotAuthenticated),
         imported.not_signed(kNoPinNoTerminal, {kPipedPinNext}), 1},
        {"9999",
         pin_lines(2) + "error with CryptSetProvParam...Last error : " + std::to_string(kWrongPin) + kHashAndSign +
             signing_failure(kNotAuthenticated),
         imported.wrong_pin_end("wrong PIN, few tries left", kFewTries), 1},
    };
    for (const Case& c : cases) {
        RunResult r = run_on(token, c.pin);
        EXPECT_EQ(r.out, expected.head() + c.tail) << "PIN " << c.pin.value_or("(none)");
        EXPECT_EQ(r.err, c.err) << "PIN " << c.pin.value_or("(none)");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
    }
    RunResult signed_run = run_on(token, token.user_pin());
    EXPECT_TRUE(verify_sha1_rsa_signature(certificate, "abc", dumped_signature(signed_run.out)));
    // After the wrong PIN of the last case, the token says so.
    EXPECT_EQ(signed_run.err, "signprobe: the PIN of \"" + token.label() +
                                  "\" was entered wrongly since its last use: few tries are left\n" +
                                  imported.signed_ok());
}

// A certificate with an id but no key at all: the login shows there is none.
TEST(Opencryptoki, CertificateWithoutAnyKeyFailsAtSigningAfterThePin) {
    OpencryptokiToken token;
    TestCa ca(token.scratch());
    write_certificate(token, ca.certificate(), {0x03}, "lonely");
    PeerListing expected = peer_listing(token, no_keys);
    ASSERT_EQ(expected.size(), 1u);

    RunResult r = run_on(token, token.user_pin());
    EXPECT_EQ(r.out, expected.head() + pin_lines(2) + kHashAndSign + signing_failure(kNoKey));
    EXPECT_EQ(r.err, Tested(expected.name(0), token.label()).not_signed(kNoKeyAfterLogin));
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
