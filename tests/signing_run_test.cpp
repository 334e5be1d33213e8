// The test signature on real SoftHSM2 tokens: whole reports, and the dumped
// signature checked with OpenSSL against the certificate's public key.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "report_text.h"
#include "support/ec_keys.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// The certificate OneCertificate makes, as the verdict names it.
const Tested kSigner("Signer", "signer");

// Builds a token holding one RSA key and a certificate for it, along with what the report should
// say of them. The members' order matters: initializers run in declaration order, and `token` is
// made from `folder`. `der` stays empty until the body runs, since it needs the key.
struct OneCertificate {
    TokenFolder folder;
    Token token;
    RsaKey key;
    Bytes der;
    Bytes id{0x01, 0x02};
    // 1 for a key that may decrypt, 2 for one that only signs. The same number picks the report's
    // key spec lines and the PIN's parameter name.
    int spec;

    // A size of 8192 takes the shared key; other sizes get a key of their own.
    explicit OneCertificate(bool exchange = true, unsigned bits = 2048)
        : token(folder.add_token("signer")),
          key(bits == 8192 ? RsaKey::shared_8192() : RsaKey::generate(bits)),
          spec(exchange ? 1 : 2) {
        // The flag that chose `spec` also sets the key's decrypt usage, so the expected text and
        // the key on the token cannot drift apart.
        token.import_rsa_key_pair(key, id, {.decrypt = exchange});
        der = make_self_signed_certificate(key, {.common_name = "Signer"});
        // The certificate goes under the key's own id, by which the run pairs the two. In the
        // container name this id reads "%01%02", as ids are percent-encoded byte by byte.
        add_certificate(token, "Signer", id, der);
    }

    // The report up to and including the acquisition, the part that comes before a PIN is
    // presented. Tests add `pin_lines` after it when a PIN is expected to be used, or go straight
    // to `kHashAndSign` when none is.
    std::string head() const {
        return block("Signer", der.size(), key_lines(token, id, spec)) + first("Signer", key_lines(token, id, spec), spec) +
               kAcquire;
    }
};

TEST(Signing, RightPinSignsAndTheDumpIsOpenSslsSignature) {
    for (bool exchange : {true, false}) {
        OneCertificate c(exchange);
        Bytes reference = openssl_cli_sign_sha1(c.key.write_private_key_pem(c.folder.path()), "abc");
        RunResult r = run(c.folder, c.token.user_pin().c_str());
        EXPECT_EQ(r.out, c.head() + pin_lines(c.spec) + kHashAndSign + signature_lines(reference) + kBanner);
        EXPECT_EQ(r.err, kSigner.signed_ok());
        EXPECT_EQ(r.exit_code, 0);
        Bytes dumped = dumped_signature(r.out);
        EXPECT_EQ(dumped, reference);
        EXPECT_TRUE(verify_sha1_rsa_signature(c.der, "abc", dumped));
    }
}

TEST(Signing, WrongPinIsReportedAndSigningThenFails) {
    OneCertificate c;
    RunResult r = run(c.folder, "9999");
    EXPECT_EQ(r.out, c.head() + pin_lines(1) + "error with CryptSetProvParam...Last error : " +
                         std::to_string(kWrongPin) + kHashAndSign + signing_failure(kNotAuthenticated));
    // SoftHSM2 counts the failed login: few tries are left.
    EXPECT_EQ(r.err, kSigner.wrong_pin_end("wrong PIN, few tries left", kFewTries));
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Signing, NoPinPresentsNothing) {
    OneCertificate c;
    for (const char* pin : {static_cast<const char*>(nullptr), ""}) {
        RunResult r = run(c.folder, pin);
        EXPECT_EQ(r.out, c.head() + kHashAndSign + signing_failure(kNotAuthenticated));
        EXPECT_EQ(r.err, pin == nullptr ? kSigner.not_signed(kNoPinNoTerminal, {kPipedPinNext})
                                        : kSigner.not_signed(kNoPinEmpty));
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(Signing, PinRefusedForItsLength) {
    OneCertificate c;
    RunResult r = run(c.folder, std::string(300, '1').c_str());
    EXPECT_EQ(r.out, c.head() + pin_lines(1) + "error with CryptSetProvParam...Last error : -2146435030" +
                         kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(r.err, kSigner.not_signed("the PIN was not tried: it is not a PIN the token takes"));
}

TEST(Signing, KeyTooLargeForTheSignatureBuffer) {
    OneCertificate c(true, 8192);
    RunResult r = run(c.folder, c.token.user_pin().c_str());
    EXPECT_EQ(r.out, c.head() + pin_lines(1) + kHashAndSign + signing_failure(234));
    EXPECT_EQ(r.err, kSigner.not_signed(kTooLongWords));
    EXPECT_EQ(r.exit_code, 1);
}

// Another key pair under the certificate's id, of the certificate key's
// size and of a larger one (whose signature C_Sign sizes past the
// certificate key's): neither passes as a signer.
TEST(Signing, KeyThatIsNotTheCertificatesIsRefused) {
    for (unsigned bits : {2048u, 4096u}) {
        SCOPED_TRACE(bits);
        TokenFolder folder;
        Token token = folder.add_token("mixed");
        RsaKey certified = RsaKey::generate();
        token.add_rsa_key_pair({0x07}, bits);
        Bytes der = make_self_signed_certificate(certified, {.common_name = "Mixed"});
        add_certificate(token, "Mixed", {0x07}, der);
        RunResult r = run(folder, token.user_pin().c_str());
        EXPECT_EQ(r.out, block("Mixed", der.size(), key_lines(token, {0x07}, 1)) +
                             first("Mixed", key_lines(token, {0x07}, 1), 1) + kAcquire + pin_lines(1) + kHashAndSign +
                             signing_failure(kBadSignature));
        EXPECT_EQ(r.err, other_key_line("libsofthsm2.so", "mixed") + Tested("Mixed", "mixed").not_signed(kOtherKey));
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST(Signing, KeyVisibleWithoutLoginSignsWithoutPin) {
    TokenFolder folder;
    Token token = folder.add_token("open");
    RsaKey key = token.add_rsa_key_pair({0x03}, 2048, {.decrypt = false, .private_key_is_private = false});
    Bytes der = make_self_signed_certificate(key, {.common_name = "Open"});
    add_certificate(token, "Open", {0x03}, der);
    RunResult r = run(folder);
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    EXPECT_EQ(r.out, block("Open", der.size(), key_lines(token, {0x03}, 2)) +
                         first("Open", key_lines(token, {0x03}, 2), 2) + kAcquire + kHashAndSign +
                         signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, Tested("Open", "open").signed_ok());
    EXPECT_EQ(r.exit_code, 0);

    // A wrong PIN is refused and the key signs all the same: the verdict
    // names the refusal by its code and the token's answer.
    RunResult wrong = run(folder, "9999");
    EXPECT_EQ(wrong.out, block("Open", der.size(), key_lines(token, {0x03}, 2)) +
                             first("Open", key_lines(token, {0x03}, 2), 2) + kAcquire + pin_lines(2) +
                             "error with CryptSetProvParam...Last error : " + std::to_string(kWrongPin) + kHashAndSign +
                             signature_lines(reference) + kBanner);
    const Tested open("Open", "open");
    EXPECT_EQ(wrong.err, open.finding_lines({}) + err_lines({"verdict: " + open.signed_words() +
                                                             "; the PIN was refused (SCARD_W_WRONG_CHV, "
                                                             "error -2146434965; the token answered "
                                                             "CKR_PIN_INCORRECT)"}));
    EXPECT_EQ(wrong.exit_code, 0);
}

// On a token that requires login, a key no object shows may be behind the
// login: the acquisition goes on, and the login tells there is none.
TEST(Signing, FirstCertificateWithoutKeyFailsAtSigningAfterTheLogin) {
    TokenFolder folder;
    Token token = folder.add_token("nokey");
    RsaKey key = RsaKey::generate();
    Bytes der = make_self_signed_certificate(key, {.common_name = "Lonely"});
    add_certificate(token, "Lonely", {0x01}, der);
    RunResult r = run(folder, "1234");
    EXPECT_EQ(r.out, block("Lonely", der.size(), kNotFound) + first("Lonely", "", 0) + kAcquire + pin_lines(2) +
                         kHashAndSign + signing_failure(kNoKey));
    EXPECT_EQ(r.err, Tested("Lonely", "nokey").not_signed(kNoKeyAfterLogin));
    EXPECT_EQ(r.exit_code, 1);
}

// The same with other keys on the token, counted through the fault module:
// the certificate's key is looked for by its own search at the login and
// again at the signature, and no other key is read (a run that signs once
// has no use for the search for all keys --all makes). Two sizes of token:
// they differ by the other key pairs' public halves the listing reads.
TEST(Signing, FirstCertificateWithoutKeyReadsNoOtherKey) {
    const std::size_t others[] = {2, 6};
    std::map<std::string, long> counted[2];
    for (int at = 0; at < 2; ++at) {
        TokenFolder folder;
        Token token = folder.add_token("nokey");
        Bytes der = make_self_signed_certificate(RsaKey::generate(), {.common_name = "Lonely"});
        add_certificate(token, "Lonely", {0x01}, der);
        RsaKey shared = RsaKey::generate();
        for (std::size_t i = 0; i < others[at]; ++i) {
            token.import_rsa_key_pair(shared, {0x10, static_cast<unsigned char>(i)});
        }
        std::filesystem::path counts = folder.path() / "calls.txt";
        ProcessOptions o;
        o.env = env_overrides(FaultModule(folder, {"count-calls file=" + counts.string()}).env(),
                              {{"SIGNPROBE_PIN", "1234"}});
        RunResult r = run_process({SIGNPROBE_BINARY}, o);
        EXPECT_EQ(r.out, block("Lonely", der.size(), kNotFound) + first("Lonely", "", 0) + kAcquire + pin_lines(2) +
                             kHashAndSign + signing_failure(kNoKey));
        EXPECT_EQ(r.err, Tested("Lonely", "nokey").not_signed(kNoKeyAfterLogin));
        EXPECT_EQ(r.exit_code, 1);
        std::ifstream in(counts);
        std::string name;
        long count = 0;
        while (in >> name >> count) counted[at][name] = count;
    }
    std::map<std::string, long> more;
    for (const auto& [name, count] : counted[1]) {
        if (count != counted[0][name]) more[name] = count - counted[0][name];
    }
    EXPECT_EQ(more, (std::map<std::string, long>{{"C_GetAttributeValue", 4}}));
    // The listing's search; the key's own at the login (for an ordinary key,
    // then for any) and again at the signature.
    EXPECT_EQ(counted[1]["C_FindObjectsInit"], 4);
}

// Where no key can be behind a login, a certificate without a visible key
// stops at the acquisition: on a token that needs no login, and for a
// certificate without an id to look a key up by.
TEST(Signing, FirstCertificateWithoutKeyStopsAtAcquisition) {
    struct Case {
        Bytes id;
        std::vector<std::string> faults;
    } cases[] = {{{0x01}, {"token-flags clear=0x4"}}, {{}, {}}};
    for (const Case& c : cases) {
        TokenFolder folder;
        Token token = folder.add_token("nokey");
        Bytes der = make_self_signed_certificate(RsaKey::generate(), {.common_name = "Lonely"});
        add_certificate(token, "Lonely", c.id, der);
        FaultModule module(folder, c.faults);
        RunResult r = run_process({SIGNPROBE_BINARY}, env_overrides(module.env(), {{"SIGNPROBE_PIN", "1234"}}));
        EXPECT_EQ(r.out, block("Lonely", der.size(), kNotFound) + first("Lonely", "", 0) + kAcquire +
                             "error with cryptacquirecertificate...");
        EXPECT_EQ(r.err, Tested("Lonely", "nokey").not_signed(kNoKeyWords));
        EXPECT_EQ(r.exit_code, 1);
    }
}

// What `pkcs11-tool --write-object --type privkey` leaves: the private key
// and the certificate under one id, no public key, nothing visible before
// the login. The key is found after it and signs.
TEST(Signing, PrivateKeyWithoutPublicKeySignsAfterThePin) {
    TokenFolder folder;
    Token token = folder.add_token("imported");
    RsaKey key = RsaKey::generate();
    std::filesystem::path pem = key.write_private_key_pem(folder.path());
    RunResult written = run_process({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--token-label",
                                     "imported", "--login", "--pin", token.user_pin(), "--write-object", pem.string(),
                                     "--type", "privkey", "--id", "05"},
                                    env_overrides(folder.env()));
    ASSERT_EQ(written.exit_code, 0) << written.describe();
    Bytes der = make_self_signed_certificate(key, {.common_name = "Imported"});
    add_certificate(token, "Imported", {0x05}, der);
    Bytes reference = openssl_cli_sign_sha1(pem, "abc");
    RunResult r = run(folder, token.user_pin().c_str());
    // Without a record, the acquired key's spec (a signature key's until the
    // login shows more) picks the PIN's parameter.
    EXPECT_EQ(r.out, block("Imported", der.size(), kNotFound) + first("Imported", "", 0) + kAcquire + pin_lines(2) +
                         kHashAndSign + signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, Tested("Imported", "imported").signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(verify_sha1_rsa_signature(der, "abc", dumped_signature(r.out)));
}

// A private key behind the login is of a type only the login shows: the
// scheme follows the key found then.
TEST(Signing, HiddenKeySignsWithTheSchemeOfItsType) {
    for (const char* curve : {"P-256", "ED25519"}) {
        SCOPED_TRACE(curve);
        TokenFolder folder;
        Token token = folder.add_token("hidden");
        EcKey key = EcKey::generate(curve);
        import_ec_key_pair(token, key, {0x06}, {.with_public_key = false});
        Bytes der = key.edwards()
                        ? make_certificate(key, {.common_name = "Hidden"}, RsaKey::generate(), {.common_name = "CA"})
                        : make_self_signed_certificate(key, {.common_name = "Hidden"});
        add_certificate(token, "Hidden", {0x06}, der);
        RunResult r = run(folder, token.user_pin().c_str());
        std::string head = block("Hidden", der.size(), kNotFound) + first("Hidden", "", 0) + kAcquire + pin_lines(2) +
                           kHashAndSign;
        if (key.edwards()) {
            EXPECT_EQ(r.out, head + signing_failure(kBadAlgid));
            EXPECT_EQ(
                r.err,
                Tested("Hidden", "hidden", {unchained("Hidden", kNoLocalIssuer, "CA")}).not_signed(kBadAlgidWords));
            continue;
        }
        Bytes dumped = dumped_signature(r.out);
        EXPECT_EQ(dumped.size(), 2 * key.field_bytes());
        EXPECT_TRUE(verify_sha1_ecdsa_signature(der, "abc", dumped));
        EXPECT_EQ(r.out, head + signature_lines(dumped) + kBanner);
        EXPECT_EQ(r.err, Tested("Hidden", "hidden").signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
}

TEST(Signing, PinAskedOnTheTerminalWithoutEcho) {
    OneCertificate c;
    Bytes reference = openssl_cli_sign_sha1(c.key.write_private_key_pem(c.folder.path()), "abc");
    ProcessOptions options;
    options.env = env_overrides(c.folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    options.use_pty = true;
    options.pty_input = c.token.user_pin() + "\n";
    options.pty_input_after = "PIN for \"signer\": ";
    RunResult r = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_EQ(r.out, c.head() + pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, kSigner.signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    ASSERT_TRUE(r.echo_at_input.has_value());
    EXPECT_FALSE(*r.echo_at_input);
    EXPECT_EQ(r.terminal.find(c.token.user_pin()), std::string::npos) << r.terminal;

    // An empty answer is no PIN.
    options.pty_input = "\n";
    RunResult empty = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_EQ(empty.out, c.head() + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(empty.err, kSigner.not_signed(kNoPinPrompt));
}

// The PIN is asked when the key needs it, after the listing: the moment to
// take the token away from under the run.
TEST(Signing, TokenRemovedWhileThePinIsAsked) {
    OneCertificate c;
    ProcessOptions options;
    options.env = env_overrides(c.folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    options.use_pty = true;
    options.pty_input = c.token.user_pin() + "\n";
    options.pty_input_after = "PIN for \"signer\": ";
    options.before_pty_input = [&] { std::filesystem::remove_all(c.folder.path() / "tokens"); };
    RunResult r = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_EQ(r.out, c.head() + pin_lines(1) + "error with CryptSetProvParam...Last error : " + std::to_string(kRemoved) +
                         kHashAndSign + signing_failure(kRemoved));
    EXPECT_EQ(r.err, kSigner.not_signed(answered(kRemovedWords, "CKR_GENERAL_ERROR")));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
}

}  // namespace
