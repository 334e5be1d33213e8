// Tokens whose data is hostile or broken: each run gives its clear lines and
// codes, never a crash or a hang, and goes on where the run goes on.
#include <gtest/gtest.h>

#include <algorithm>

#include "report_text.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// A first certificate whose key no object shows before the login, run
// without a PIN: its key could be behind the login, so only signing fails.
const std::string kNoPinTail = kAcquire + kHashAndSign + signing_failure(kNotAuthenticated);
std::string no_pin_err(const Tested& tested) { return tested.not_signed(kNoPinNoTerminal, {kPipedPinNext}); }

void expect_clean_exit(const RunResult& r, int status) {
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, status) << r.describe();
}

TEST(HostileToken, HugeLabelIsCutToTheNameBuffer) {
    TokenFolder folder;
    Token token = folder.add_token("huge");
    RsaKey key = RsaKey::generate();
    Bytes der = make_self_signed_certificate(key, {.common_name = "c"});
    std::string label(10 * 1024, 'L');
    add_certificate(token, label, {0x01}, der);
    RunResult r = run(folder);
    std::string shown(99, 'L');
    EXPECT_EQ(r.out, block(shown, der.size(), kNotFound) + first(shown, "", 0) + kNoPinTail);
    EXPECT_EQ(r.err, no_pin_err(Tested(shown, "huge")));
    expect_clean_exit(r, 1);
}

TEST(HostileToken, NoLabelNoSubjectAndNulInsideLabel) {
    TokenFolder folder;
    Token token = folder.add_token("nameless");
    RsaKey key = RsaKey::generate();
    Bytes empty_subject = make_self_signed_certificate(key, {});
    add_certificate(token, "", {0x01}, empty_subject);
    RunResult r = run(folder);
    EXPECT_EQ(r.out, block("", empty_subject.size(), kNotFound) + first("", "", 0) + kNoPinTail);
    EXPECT_EQ(r.err, no_pin_err(Tested("", "nameless")));
    expect_clean_exit(r, 1);

    TokenFolder nul_folder;
    Token nul_token = nul_folder.add_token("nul");
    add_certificate(nul_token, std::string("\0hidden", 7), {0x01}, empty_subject);
    RunResult nul = run(nul_folder);
    // Nothing before the NUL: the subject has no name either.
    EXPECT_EQ(nul.out, block("", empty_subject.size(), kNotFound) + first("", "", 0) + kNoPinTail);
    EXPECT_EQ(nul.err, no_pin_err(Tested("", "nul")));
}

TEST(HostileToken, KilobyteKeyIdOverflowsOnlyTheReportsBuffer) {
    TokenFolder folder;
    Token token = folder.add_token("longid");
    Bytes id(1024);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(i);
    RsaKey key = token.add_rsa_key_pair(id);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Long"});
    add_certificate(token, "Long", id, der);
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    RunResult r = run(folder, token.user_pin().c_str());
    // The key is still found by its id and signs.
    EXPECT_EQ(r.out, block("Long", der.size(), kMoreData) + first("Long", "", 0) + kAcquire +
                         // Without a first record the acquired key's spec (exchange) picks the parameter.
                         pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, Tested("Long", "longid").signed_ok());
    expect_clean_exit(r, 0);
}

// Larger than the store's first read of a key's attributes: the id is read
// again on its own, and the key pair found.
TEST(HostileToken, KeyIdLargerThanTheFirstReadStillFindsItsKey) {
    TokenFolder folder;
    Token token = folder.add_token("hugeid");
    Bytes id(70 * 1024);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(i * 7);
    RsaKey key = token.add_rsa_key_pair(id);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Huge id"});
    add_certificate(token, "Huge id", id, der);
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    RunResult r = run(folder, token.user_pin().c_str());
    // The key is an exchange key: its spec, not a provisional one, picks the PIN.
    EXPECT_EQ(r.out, block("Huge id", der.size(), kMoreData) + first("Huge id", "", 0) + kAcquire + pin_lines(1) +
                         kHashAndSign + signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, Tested("Huge id", "hugeid").signed_ok());
    expect_clean_exit(r, 0);
}

TEST(HostileToken, EmptyOrCutCertificateValues) {
    TokenFolder folder;
    Token token = folder.add_token("broken");
    RsaKey key = token.add_rsa_key_pair({0x01});
    Bytes der = make_self_signed_certificate(key, {.common_name = "Whole"});
    Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2));
    add_certificate(token, "", {0x01}, cut);
    RunResult r = run(folder, token.user_pin().c_str());
    // A certificate that cannot be read cannot vouch for a signature: its
    // key is not opened, and the verdict says why.
    EXPECT_EQ(r.out, block("", cut.size(), key_lines(token, {0x01}, 1)) + first("", key_lines(token, {0x01}, 1), 1) +
                         kAcquire + "error with cryptacquirecertificate...");
    // Nothing else is known of a value that is no certificate.
    EXPECT_EQ(r.err, Tested("", "broken", {})
                         .not_signed("the certificate cannot be read (OpenSSL: too long), so its "
                                     "key is not used"));
    expect_clean_exit(r, 1);

    TokenFolder empty_folder;
    Token empty_token = empty_folder.add_token("empty");
    add_certificate(empty_token, "Empty value", {0x02}, {});
    RunResult e = run(empty_folder);
    EXPECT_EQ(e.out, block("Empty value", 0, kNotFound) + first("Empty value", "", 0) + kAcquire +
                         "error with cryptacquirecertificate...");
    EXPECT_EQ(e.err, Tested("Empty value", "empty", {})
                         .not_signed("the certificate cannot be read (OpenSSL: the value "
                                     "is empty), so its key is not used"));
    expect_clean_exit(e, 1);
}

TEST(HostileToken, TenThousandCertificates) {
    TokenFolder folder(TokenFolder::Storage::memory);
    Token token = folder.add_token("many");
    Bytes der = make_self_signed_certificate(RsaKey::generate(), {.common_name = "many"});
    add_certificates_bulk(token, 10000, der);
    RunResult r = run(folder);
    expect_clean_exit(r, 1);

    std::vector<std::string> expected;
    for (int i = 0; i < 10000; ++i) {
        char label[16];
        std::snprintf(label, sizeof label, "cert-%05d", i);
        expected.push_back(block(label, der.size(), kNotFound));
    }
    // SoftHSM2 hands its objects out by their addresses in the process that
    // loaded them: another process, pkcs11-tool or a sanitizer's build of
    // signprobe, sees another order. So every block once, in any order.
    EXPECT_EQ(sorted_blocks(r.out), expected);
    // The first one listed is the one the run goes on with.
    std::string listing = r.out.substr(0, r.out.find(kSelect));
    std::string first_name = listing.substr(21, 10);
    EXPECT_EQ(r.out.substr(listing.size()), first(first_name, "", 0) + kNoPinTail);
    EXPECT_EQ(r.err, no_pin_err(Tested(first_name, "many")));
}

// Everything the run writes, with a PIN known to the test, right or wrong,
// from the environment or typed at the prompt.
TEST(PinSecrecy, NeverWrittenAnywhere) {
    TokenFolder folder;
    Token token = folder.add_token("secret", "87654321", "739251");
    RsaKey key = token.add_rsa_key_pair({0x01});
    add_certificate(token, "Secret", {0x01}, make_self_signed_certificate(key, {.common_name = "Secret"}));
    for (const char* pin : {"739251", "739250"}) {
        RunResult from_env = run(folder, pin);
        for (const std::string* text : {&from_env.out, &from_env.err}) {
            EXPECT_EQ(text->find(pin), std::string::npos) << *text;
        }
        ProcessOptions options;
        options.env = env_overrides(folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
        options.use_pty = true;
        options.pty_input = std::string(pin) + "\n";
        options.pty_input_after = "PIN for \"secret\": ";
        RunResult typed = run_process({SIGNPROBE_BINARY}, options);
        for (const std::string* text : {&typed.out, &typed.err, &typed.terminal}) {
            EXPECT_EQ(text->find(pin), std::string::npos) << *text;
        }
        EXPECT_EQ(typed.out, from_env.out);
        // The second wrong PIN finds the count low.
        bool right = std::string(pin) == "739251";
        Tested secret("Secret", "secret");
        EXPECT_EQ(from_env.err,
                  right ? secret.signed_ok() : secret.wrong_pin_end("wrong PIN, few tries left", kFewTries));
        EXPECT_EQ(typed.err, right ? secret.signed_ok()
                                   : "signprobe: the PIN of \"secret\" was entered wrongly since its last use: few "
                                     "tries are left\n" +
                                         secret.wrong_pin_end("wrong PIN, few tries left", kFewTries));
    }
}

}  // namespace
