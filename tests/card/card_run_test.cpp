// Whole runs of signprobe on an emulated CAC card, through pcscd, vpcd and
// OpenSC's PKCS#11 module, the path a smart-card user's machine takes. The
// peer is OpenSC's own pkcs11-tool on the same card; signatures are checked
// with OpenSSL against the certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "report_text.h"
#include "support/card_stack.h"
#include "support/files.h"
#include "support/openssl_check.h"
#include "support/pkcs11_tool.h"
#include "support/process.h"

namespace {

using namespace sptest;
using namespace report;

std::string module_file() { return std::filesystem::path(opensc_module_path()).filename().string(); }

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return {};
    return m[1];
}

// pkcs11-tool on OpenSC's module, each of its runs next to the card.
Pkcs11Tool peer_of(const Card& card) {
    return Pkcs11Tool(opensc_module_path(), {},
                      [&card](const std::vector<std::string>& argv) { return card_stack_command(card, argv); });
}

// The card's token as pkcs11-tool lists it; the reader's second slot, empty,
// is no token.
PeerToken card_token(const Card& card) {
    std::vector<PeerToken> tokens = peer_of(card).tokens();
    if (tokens.size() != 1) throw std::runtime_error("pkcs11-tool lists " + std::to_string(tokens.size()) + " tokens");
    return tokens[0];
}

std::vector<PeerObject> certificates_of(const PeerToken& token) {
    std::vector<PeerObject> certificates;
    for (const PeerObject& object : token.objects) {
        if (object.kind == PeerObject::Kind::certificate) certificates.push_back(object);
    }
    return certificates;
}

// Every key of a CAC card may decrypt as well as sign: a key-exchange key.
std::string card_key_lines(const PeerToken& token, const Bytes& id) {
    return key_lines(token.model, token.label, token.serial, module_file(), id, 1);
}

// The report up to the key acquisition, which every run here reaches: the
// certificates in pkcs11-tool's order, with the card's DER in that order.
std::string head(const PeerToken& token, const Card& card) {
    std::vector<PeerObject> certificates = certificates_of(token);
    std::string out;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        out += block(certificates[i].label, card.certificates().at(i).der.size(),
                     card_key_lines(token, certificates[i].id));
    }
    const PeerObject& c = certificates.at(0);
    return out + first(c.label, card_key_lines(token, c.id), 1) + kAcquire;
}

// The card's first certificate, as the verdict names it.
Tested card_tested(const PeerToken& token) { return Tested(certificates_of(token).at(0).label, token.label); }

// The card alone: no user's NSS database joins the store.
const EnvOverrides kCardOnly = {{"SIGNPROBE_NSSDB", ""}};

RunResult run_signprobe(const Card& card, std::optional<std::string> pin, const CardStackOptions& stack = {}) {
    ProcessOptions options;
    options.env = kCardOnly;
    options.env["SIGNPROBE_PIN"] = std::move(pin);
    // Through p11-kit, the module comes from its configuration alone.
    options.env["SIGNPROBE_MODULE"] =
        stack.through_p11_kit ? std::nullopt : std::optional<std::string>(opensc_module_path());
    return run_with_card(card, {SIGNPROBE_BINARY}, options, stack);
}

// The signature pkcs11-tool makes with the card's first key.
Bytes peer_signature(const Card& card, const PeerToken& token) {
    std::filesystem::path message = card.path() / "message";
    std::filesystem::path signature = card.path() / "peer-signature";
    write_binary_file(message, "abc");
    peer_of(card).run({"--login", "--pin", card.pin(), "--sign", "-m", "SHA1-RSA-PKCS", "--id",
                       to_hex(certificates_of(token).at(0).id), "--input-file", message.string(), "--output-file",
                       signature.string()});
    return read_binary_file(signature);
}

// Only a policy that forbids the namespaces lets the card tests be skipped:
// the check tells it from a stack that is broken, played here by an unshare
// that answers as each case has it.
TEST(CardStack, CheckTellsForbiddenNamespacesFromFailures) {
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // unshare's standard error; none: no unshare at all
        int status;
        std::string err_start;
    } cases[] = {
        {"no privilege", "unshare: unshare failed: Operation not permitted", 3,
         "namespaces forbidden here: cannot make private mount, network and pid namespaces: unshare: unshare "
         "failed: Operation not permitted"},
        {"no user namespace left", "unshare: unshare failed: No space left on device", 3,
         "namespaces forbidden here: cannot make private mount, network and pid namespaces: unshare: unshare "
         "failed: No space left on device"},
        {"the id map refused", "unshare: write failed /proc/self/uid_map: Operation not permitted", 3,
         "namespaces forbidden here: cannot make private mount, network and pid namespaces: unshare: write "
         "failed /proc/self/uid_map: Operation not permitted"},
        {"a wrong option", "unshare: unrecognized option '--kill-child'", 1,
         "card-stack: unshare failed (exit 1), not for want of namespaces: unshare: unrecognized option "
         "'--kill-child'\n"},
        {"no unshare", std::nullopt, 1, "card-stack: unshare failed (exit 127), not for want of namespaces: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder bin("fake-unshare");
        // The tools the script itself needs, and this unshare.
        for (const char* tool : {"bash", "id", "cat"}) {
            std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin.path() / tool);
        }
        if (c.answer) {
            write_binary_file(bin.path() / "unshare", "#!/usr/bin/bash\necho \"" + *c.answer + "\" >&2\nexit 1\n");
            std::filesystem::permissions(bin.path() / "unshare", std::filesystem::perms::owner_all);
        }
        RunResult r = run_process({"/usr/bin/bash", card_stack_program(), "--check"},
                                  EnvOverrides{{"PATH", bin.path().string()}});
        EXPECT_EQ(r.exit_code, c.status) << r.describe();
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
        EXPECT_EQ(r.out, "");
    }
}

// The stack's daemons and mounts live in namespaces that end with the
// command, whatever its outcome: here it fails, after naming its pid
// namespace and the processes and mounts in there.
TEST(Card, StackLeavesNothingRunningOrMounted) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Holder"});
    const std::string script =
        "readlink /proc/self/ns/pid\n"
        "cat /proc/[0-9]*/comm\n"
        "grep '^card-stack ' /proc/self/mounts\n"
        "exit 7\n";
    RunResult r = run_with_card(card, {"sh", "-c", script}, ProcessOptions{});
    EXPECT_EQ(r.exit_code, 7) << r.describe();
    std::string pid_namespace = first_match(r.out, "^(pid:\\[[0-9]+\\])\n");
    ASSERT_NE(pid_namespace, "") << r.out;
    EXPECT_NE(r.out.find("\npcscd\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ncard_bridge\n"), std::string::npos) << r.out;
    EXPECT_NE(first_match(r.out, "card-stack (/run(?:/pcscd)?) tmpfs "), "") << r.out;

    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ignored;
        std::filesystem::path link = std::filesystem::read_symlink(entry.path() / "ns" / "pid", ignored);
        EXPECT_NE(link.string(), pid_namespace) << entry.path() << " is still in the stack's namespace";
    }
    std::ifstream after("/proc/self/mounts");
    std::string mounts((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mounts.find("card-stack"), std::string::npos) << mounts;
}

// One card of 1, 2 or 3 certificates per case.
class CardListing : public testing::TestWithParam<std::size_t> {};

TEST_P(CardListing, ListingAndKeyProviderRecordsMatchPkcs11Tool) {
    SKIP_WITHOUT_CARD_STACK();
    const std::vector<std::string> holders = {"Card Holder One", "Card Holder Two", "Card Holder Three"};
    const std::size_t count = GetParam();
    Card card(std::vector<std::string>(holders.begin(), holders.begin() + static_cast<long>(count)));
    Pkcs11Tool peer = peer_of(card);
    PeerToken token = card_token(card);
    std::vector<PeerObject> certificates = certificates_of(token);
    ASSERT_EQ(certificates.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(peer.certificate_value(token, certificates[i]), card.certificates()[i].der) << i;
        bool may_encrypt = false;
        for (const PeerObject& object : token.objects) {
            may_encrypt |= object.kind == PeerObject::Kind::public_key && object.id == certificates[i].id &&
                           object.may("encrypt");
        }
        EXPECT_TRUE(may_encrypt) << "the key under certificate " << i << " is not a key-exchange key";
    }

    // Without a PIN the card's keys stay behind its login.
    RunResult r = run_signprobe(card, std::nullopt);
    EXPECT_EQ(r.out, head(token, card) + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(r.err, card_tested(token).not_signed(kNoPinNoTerminal, {kPipedPinNext}));
    EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(Card, CardListing, testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3}));

// The card's data objects ("PKI Certificate", "Person Instance", ...) hold
// values OpenSC can only fail to read: the listing asks the card only what
// a certificate and a key need, so no call fails.
TEST(Card, TheRunMakesNoFailedAttributeRead) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Holder One", "Holder Two", "Holder Three"});
    CountedRun counted = run_counting_calls(card, {SIGNPROBE_BINARY}, opensc_module_path(), card.pin());
    EXPECT_EQ(counted.run.exit_code, 0) << counted.run.describe();
    EXPECT_NE(counted.calls.find("C_GetAttributeValue "), std::string::npos) << counted.calls;
    EXPECT_EQ(failed_attribute_reads(counted.failed), "") << counted.failed;
}

// The same report whether OpenSC's module is named for the run or found in
// p11-kit's configuration, where the opensc-pkcs11 package registers it.
TEST(Card, RightPinSignsAsPkcs11ToolDoesAndTheCertificateVerifies) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Signing Holder", "Second Holder"});
    PeerToken token = card_token(card);
    ASSERT_EQ(certificates_of(token).size(), 2u);
    Bytes reference = peer_signature(card, token);
    ASSERT_EQ(reference.size(), 256u);
    ASSERT_TRUE(verify_sha1_rsa_signature(card.certificates()[0].der, "abc", reference));
    EXPECT_EQ(reference, openssl_cli_sign_sha1(card.certificates()[0].key_pem, "abc"));

    for (bool through_p11_kit : {false, true}) {
        SCOPED_TRACE(through_p11_kit ? "through p11-kit's configuration" : "through SIGNPROBE_MODULE");
        RunResult r = run_signprobe(card, card.pin(), {.through_p11_kit = through_p11_kit});
        EXPECT_EQ(r.out, head(token, card) + pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
        EXPECT_EQ(r.err, card_tested(token).signed_ok());
        EXPECT_EQ(r.exit_code, 0);
        Bytes dumped = dumped_signature(r.out);
        EXPECT_EQ(dumped, reference);
        EXPECT_TRUE(verify_sha1_rsa_signature(card.certificates()[0].der, "abc", dumped));
    }
}

// A real card refuses a wrong PIN with 63 Cx ("verification failed", x
// tries left), which OpenSC reports as CKR_PIN_INCORRECT. libcacard answers
// 69 85 ("conditions of use not satisfied") instead, which OpenSC can only
// report as CKR_GENERAL_ERROR. The bridge answers as a real card does, so
// the run reports what a card user sees; the emulator's own answer is kept
// as a case of its own: a token's unexpected refusal, reported and survived.
TEST(Card, WrongPinIsReportedAndSigningThenFails) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Holder"});
    PeerToken token = card_token(card);
    ASSERT_EQ(certificates_of(token).size(), 1u);
    struct Case {
        bool raw_wrong_pin;
        int code;
        std::string reason;
        std::vector<std::string> next;
    } cases[] = {
        {false, kWrongPin, answered("wrong PIN", "CKR_PIN_INCORRECT"), {check_pin(card_tested(token).token, "")}},
        {true, kFail, answered("presenting the PIN failed (NTE_FAIL, error -2146893792)", "CKR_GENERAL_ERROR"), {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw_wrong_pin ? "libcacard's answer" : "a real card's answer");
        RunResult r = run_signprobe(card, "13572468", {.raw_wrong_pin = c.raw_wrong_pin});
        EXPECT_EQ(r.out, head(token, card) + pin_lines(1) + "error with CryptSetProvParam...Last error : " +
                             std::to_string(c.code) + kHashAndSign + signing_failure(kNotAuthenticated));
        EXPECT_EQ(r.err, card_tested(token).not_signed(c.reason, c.next));
        EXPECT_EQ(r.exit_code, 1);
    }
}

// The PIN is asked after the listing, when the key first needs it: the card
// is taken out of the reader while the prompt waits.
TEST(Card, CardPulledWhileThePinIsAsked) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Holder"});
    PeerToken token = card_token(card);
    ASSERT_EQ(certificates_of(token).size(), 1u);
    ProcessOptions options;
    options.env = env_overrides({{"SIGNPROBE_MODULE", opensc_module_path()}}, kCardOnly);
    options.env["SIGNPROBE_PIN"] = std::nullopt;
    options.use_pty = true;
    options.pty_input = card.pin() + "\n";
    options.pty_input_after = "\": ";  // the end of the prompt that names the token
    options.before_pty_input = [&] { pull_card(card); };
    RunResult r = run_with_card(card, {SIGNPROBE_BINARY}, options, {.can_pull = true});
    EXPECT_EQ(r.out, head(token, card) + pin_lines(1) + "error with CryptSetProvParam...Last error : " +
                         std::to_string(kRemoved) + kHashAndSign + signing_failure(kRemoved));
    EXPECT_EQ(r.err, card_tested(token).not_signed(answered(kRemovedWords, "CKR_DEVICE_REMOVED")));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.pty_input_sent);
}

}  // namespace
