// Whole runs of signprobe on an emulated CAC card, through pcscd, vpcd and
// OpenSC's PKCS#11 module, the path a smart-card user's machine takes. The
// peer is OpenSC's own pkcs11-tool on the same card; signatures are checked
// with OpenSSL against the certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "report_text.h"
#include "support/card_stack.h"
#include "support/openssl_check.h"
#include "support/process.h"

namespace {

using namespace sptest;
using namespace report;

constexpr int kWrongPin = -2146434965;          // SCARD_W_WRONG_CHV
constexpr int kFail = -2146893792;              // NTE_FAIL
constexpr int kNotAuthenticated = -2146434961;  // SCARD_W_CARD_NOT_AUTHENTICATED
constexpr int kRemoved = -2146434967;           // SCARD_W_REMOVED_CARD

#define SKIP_WITHOUT_CARD_STACK()                                                    \
    do {                                                                             \
        if (std::optional<std::string> why = card_stack_unavailable()) GTEST_SKIP() << *why; \
    } while (0)

std::string module_file() { return std::filesystem::path(opensc_module_path()).filename().string(); }

// What pkcs11-tool shows of the card: the token, then its certificates in
// its order, each with the DER it reads back.
struct PeerView {
    std::string label;
    std::string model;
    std::string serial;
    struct Certificate {
        std::string label;
        Bytes id;
        Bytes der;
    };
    std::vector<Certificate> certificates;
};

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return {};
    return m[1];
}

Bytes from_hex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run of the stack for all of pkcs11-tool's answers: the token, the
// certificate objects, and each certificate read back by its id.
PeerView peer_view(const Card& card) {
    const std::string script =
        "t=$1; m=$2; d=$3\n"
        "\"$t\" --module \"$m\" --list-token-slots >\"$d/peer-token\" || exit 1\n"
        "\"$t\" --module \"$m\" --list-objects --type cert >\"$d/peer-objects\" || exit 1\n"
        "for id in $(sed -n 's/^  ID: *//p' \"$d/peer-objects\"); do\n"
        "  \"$t\" --module \"$m\" --read-object --type cert --id \"$id\" -o \"$d/peer-$id.der\" || exit 1\n"
        "done\n";
    RunResult r = run_with_card(card,
                                {"sh", "-c", script, "sh", SIGNPROBE_TEST_PKCS11_TOOL, opensc_module_path(),
                                 card.path().string()},
                                ProcessOptions{});
    EXPECT_EQ(r.exit_code, 0) << r.describe();

    PeerView view;
    Bytes token_bytes = read_file_bytes(card.path() / "peer-token");
    std::string token(token_bytes.begin(), token_bytes.end());
    view.label = first_match(token, "token label +: (.*?) *\n");
    view.model = first_match(token, "token model +: (.*?) *\n");
    view.serial = first_match(token, "serial num +: (.*?) *\n");
    Bytes object_bytes = read_file_bytes(card.path() / "peer-objects");
    std::string objects(object_bytes.begin(), object_bytes.end());
    std::regex entry("Certificate Object;[^\n]*\n  label: +([^\n]*)\n(?:  [^\n]*\n)*?  ID: +([0-9a-f]+)\n");
    for (std::sregex_iterator it(objects.begin(), objects.end(), entry), end; it != end; ++it) {
        view.certificates.push_back(
            {(*it)[1], from_hex((*it)[2]), read_file_bytes(card.path() / ("peer-" + std::string((*it)[2]) + ".der"))});
    }
    return view;
}

// The key-provider lines of a certificate of the card: every CAC key may
// decrypt as well as sign, so each is a key-exchange key.
std::string card_key_lines(const PeerView& peer, const Bytes& id) {
    return "Container name = \n  " + container(peer.label, peer.serial, id) + "\nProvider name = \n  " + peer.model +
           " \"" + peer.label + "\" (" + module_file() + ")\nProvider type number = \n  1\nKey spec type number = \n  1\n";
}

std::string listing(const PeerView& peer) {
    std::string out;
    for (const PeerView::Certificate& c : peer.certificates) out += block(c.label, c.der.size(), card_key_lines(peer, c.id));
    return out;
}

// The report up to the key acquisition, which every run on a card reaches.
std::string head(const PeerView& peer) {
    const PeerView::Certificate& c = peer.certificates.at(0);
    return listing(peer) + first(c.label, card_key_lines(peer, c.id), 1) + kAcquire;
}

RunResult run_signprobe(const Card& card, std::optional<std::string> pin, const CardStackOptions& stack = {}) {
    ProcessOptions options;
    options.env["SIGNPROBE_PIN"] = std::move(pin);
    // Through p11-kit, the module comes from its configuration alone.
    options.env["SIGNPROBE_MODULE"] =
        stack.through_p11_kit ? std::nullopt : std::optional<std::string>(opensc_module_path());
    return run_with_card(card, {SIGNPROBE_BINARY}, options, stack);
}

// The signature pkcs11-tool makes with the card's first key.
Bytes peer_signature(const Card& card, const PeerView& peer) {
    std::filesystem::path message = card.path() / "message";
    std::filesystem::path signature = card.path() / "peer-signature";
    std::ofstream(message, std::ios::binary) << "abc";
    RunResult r = run_with_card(card,
                                {SIGNPROBE_TEST_PKCS11_TOOL, "--module", opensc_module_path(), "--login", "--pin",
                                 card.pin(), "--sign", "-m", "SHA1-RSA-PKCS", "--id", to_hex(peer.certificates.at(0).id),
                                 "--input-file", message.string(), "--output-file", signature.string()},
                                ProcessOptions{});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    return read_file_bytes(signature);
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

TEST(Card, ListingAndKeyProviderRecordsMatchPkcs11Tool) {
    SKIP_WITHOUT_CARD_STACK();
    const std::vector<std::string> holders = {"Card Holder One", "Card Holder Two", "Card Holder Three"};
    for (std::size_t count = 1; count <= 3; ++count) {
        SCOPED_TRACE(std::to_string(count) + " certificate(s)");
        Card card(std::vector<std::string>(holders.begin(), holders.begin() + static_cast<long>(count)));
        PeerView peer = peer_view(card);
        ASSERT_EQ(peer.certificates.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(peer.certificates[i].der, card.certificates()[i].der);

        // Without a PIN the card's keys stay behind its login.
        RunResult r = run_signprobe(card, std::nullopt);
        EXPECT_EQ(r.out, head(peer) + kHashAndSign + signing_failure(kNotAuthenticated));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 1);
    }
}

// The same report whether OpenSC's module is named for the run or found in
// p11-kit's configuration, where the opensc-pkcs11 package registers it.
TEST(Card, RightPinSignsAsPkcs11ToolDoesAndTheCertificateVerifies) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Signing Holder", "Second Holder"});
    PeerView peer = peer_view(card);
    ASSERT_EQ(peer.certificates.size(), 2u);
    Bytes reference = peer_signature(card, peer);
    ASSERT_EQ(reference.size(), 256u);
    ASSERT_TRUE(verify_sha1_rsa_signature(card.certificates()[0].der, "abc", reference));
    EXPECT_EQ(reference, openssl_cli_sign_sha1(card.certificates()[0].key_pem, "abc"));

    for (bool through_p11_kit : {false, true}) {
        SCOPED_TRACE(through_p11_kit ? "through p11-kit's configuration" : "through SIGNPROBE_MODULE");
        RunResult r = run_signprobe(card, card.pin(), {.through_p11_kit = through_p11_kit});
        EXPECT_EQ(r.out, head(peer) + pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
        EXPECT_EQ(r.err, "");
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
    PeerView peer = peer_view(card);
    ASSERT_EQ(peer.certificates.size(), 1u);
    struct Case {
        bool raw_wrong_pin;
        int code;
    } cases[] = {{false, kWrongPin}, {true, kFail}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw_wrong_pin ? "libcacard's answer" : "a real card's answer");
        RunResult r = run_signprobe(card, "13572468", {.raw_wrong_pin = c.raw_wrong_pin});
        EXPECT_EQ(r.out, head(peer) + pin_lines(1) + "error with CryptSetProvParam...Last error : " +
                             std::to_string(c.code) + kHashAndSign + signing_failure(kNotAuthenticated));
        EXPECT_EQ(r.exit_code, 1);
    }
}

// The PIN is asked after the listing, when the key first needs it: the card
// is taken out of the reader while the prompt waits.
TEST(Card, CardPulledWhileThePinIsAsked) {
    SKIP_WITHOUT_CARD_STACK();
    Card card({"Holder"});
    PeerView peer = peer_view(card);
    ASSERT_EQ(peer.certificates.size(), 1u);
    ProcessOptions options;
    options.env = {{"SIGNPROBE_PIN", std::nullopt}, {"SIGNPROBE_MODULE", opensc_module_path()}};
    options.use_pty = true;
    options.pty_input = card.pin() + "\n";
    options.pty_input_after = "PIN: ";
    options.before_pty_input = [&] { pull_card(card); };
    RunResult r = run_with_card(card, {SIGNPROBE_BINARY}, options, {.can_pull = true});
    EXPECT_EQ(r.out, head(peer) + pin_lines(1) + "error with CryptSetProvParam...Last error : " +
                         std::to_string(kRemoved) + kHashAndSign + signing_failure(kRemoved));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.pty_input_sent);
}

}  // namespace
