// Whole runs of signprobe on the emulated PIV card (tests/card/piv_card),
// through pcscd and vpcd, with each of the two modules a PIV card's user has:
// OpenSC's PIV driver, and Yubico's ykcs11 (which looks only at readers with
// a Yubico name, so its card sits in one). The peer is pkcs11-tool on the
// same card and module; signatures are checked with OpenSSL against the
// certificate, and the card's own log tells how often a PIN was presented.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "metrics_text.h"
#include "peer_report.h"
#include "report_text.h"
#include "support/card_stack.h"
#include "support/files.h"
#include "support/openssl_check.h"
#include "support/openssl_owners.h"
#include "support/pkcs11_tool.h"
#include "support/process.h"

namespace {

using namespace sptest;
using namespace report;

// Both modules show the emulated card's RSA keys as keys that may decrypt
// and its EC keys as keys without key agreement: the RSA keys are
// key-exchange keys, the EC keys signature keys. Which the test made is the
// type of the certificate it made for the key.
std::optional<MadeKey> piv_made_key(const std::string&, const Bytes& certificate) {
    X509Owner parsed = parse_x509(certificate);
    if (parsed == nullptr) return std::nullopt;
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(parsed.get())) == EVP_PKEY_RSA) return MadeKey{1, 1};
    return MadeKey{2, 0};
}

struct Module {
    const char* name;
    std::string (*path)();
    std::optional<std::string> reader;
    // OpenSC's PIV emulation knows no maximum of tries, so it never says
    // that tries were spent until one is left; ykcs11 says so at two.
    bool says_count_low;
};

std::ostream& operator<<(std::ostream& out, const Module& module) { return out << module.name; }

class PivCard : public testing::TestWithParam<Module> {
protected:
    std::string module_path() const { return GetParam().path(); }
    std::string module_file() const { return std::filesystem::path(module_path()).filename().string(); }
    CardStackOptions stack(bool can_pull = false) const { return {.can_pull = can_pull, .reader = GetParam().reader}; }

    Pkcs11Tool peer_of(const Card& card) const {
        CardStackOptions options = stack();
        return Pkcs11Tool(module_path(), {}, [&card, options](const std::vector<std::string>& argv) {
            return card_stack_command(card, argv, options);
        });
    }
    // The card's token as pkcs11-tool lists it; the reader's second slot,
    // empty, is no token.
    PeerToken token_of(const Card& card) const {
        std::vector<PeerToken> tokens = peer_of(card).tokens();
        if (tokens.size() != 1) throw std::runtime_error("pkcs11-tool lists " + std::to_string(tokens.size()) + " tokens");
        return tokens[0];
    }
    PeerListing listing_of(const Card& card, const PeerToken& token) const {
        PeerListing listing;
        listing.add(peer_of(card), token, module_file(), piv_made_key);
        return listing;
    }

    ProcessOptions options(const std::optional<std::string>& pin) const {
        ProcessOptions o;
        // The card alone: no user's NSS database joins the store.
        o.env = {{"SIGNPROBE_NSSDB", ""}, {"SIGNPROBE_MODULE", module_path()}, {"SIGNPROBE_PIN", pin}};
        return o;
    }
    RunResult run(const Card& card, const std::optional<std::string>& pin) const {
        return run_with_card(card, {SIGNPROBE_BINARY}, options(pin), stack());
    }
};

std::string pin_failure(int spec, int code) {
    return pin_lines(spec) + "error with CryptSetProvParam...Last error : " + std::to_string(code);
}

const std::string kRefused = kHashAndSign + signing_failure(kNotAuthenticated);

// All four slots filled, RSA and EC keys in both pairs.
const std::vector<PivSlot> kFourSlots = {{"9a", "rsa2048", "Authentication Holder"},
                                         {"9c", "p256", "Signature Holder"},
                                         {"9d", "rsa2048", "Key Management Holder"},
                                         {"9e", "p384", "Card Authentication Holder"}};

// The card's first certificate, as the verdict names it.
Tested piv_tested(const PeerListing& listing, const PeerToken& token) { return Tested(listing.name(0), token.label); }

// All four slots filled: every certificate listed as pkcs11-tool lists it,
// with its key's record; without a PIN the keys stay behind the card's login.
TEST_P(PivCard, ListingAndKeyProviderRecordsMatchPkcs11Tool) {
    SKIP_WITHOUT_CARD_STACK();
    Card card(Card::Piv{}, kFourSlots);
    PeerToken token = token_of(card);
    PeerListing listing = listing_of(card, token);
    ASSERT_EQ(listing.size(), 4u);
    std::vector<Bytes> listed, made;
    for (std::size_t i = 0; i < 4; ++i) {
        listed.push_back(listing.value(i));
        made.push_back(card.certificates()[i].der);
        EXPECT_NE(listing.spec(i), 0) << "no key under certificate " << i;
    }
    std::sort(listed.begin(), listed.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(listed, made);

    RunResult r = run(card, std::nullopt);
    EXPECT_EQ(r.out, listing.head() + kRefused);
    EXPECT_EQ(r.err, piv_tested(listing, token).not_signed(kNoPinNoTerminal, {kPipedPinNext}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(card.pin_verifications(), 0);
}

// One card per case, its only certificate the first one: the key of slot 9A
// gets the PIN once, the key of slot 9C (PIN "always") once more for its
// signature, by a context-specific login with the same PIN. RSA signatures
// are compared with pkcs11-tool's and OpenSSL's; ECDSA ones, random, are
// verified with the certificate.
TEST_P(PivCard, EachSlotsKeySignsWithThePinAsPivAsksForIt) {
    SKIP_WITHOUT_CARD_STACK();
    const struct {
        const char* slot;
        const char* key;
        std::size_t length;
    } cases[] = {{"9a", "rsa2048", 256}, {"9a", "p256", 64}, {"9c", "rsa2048", 256}, {"9c", "p384", 96}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + " " + c.key);
        Card card(Card::Piv{}, {{c.slot, c.key, "Holder"}});
        PeerToken token = token_of(card);
        PeerListing listing = listing_of(card, token);
        ASSERT_EQ(listing.size(), 1u);
        const CardCertificate& certificate = card.certificates()[0];
        bool rsa = std::string(c.key) == "rsa2048";

        RunResult r = run(card, card.pin());
        Bytes dumped = dumped_signature(r.out);
        // An RSA key is the test's: its signature is OpenSSL's with it. An
        // ECDSA one is random: verified below, it stands in the report.
        Bytes expected = rsa ? openssl_cli_sign_sha1(certificate.key_pem, "abc") : dumped;
        EXPECT_EQ(r.out,
                  listing.head() + pin_lines(listing.spec(0)) + kHashAndSign + signature_lines(expected) + kBanner);
        EXPECT_EQ(r.err, piv_tested(listing, token).signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(dumped.size(), c.length);
        EXPECT_EQ(card.pin_verifications(), std::string(c.slot) == "9c" ? 2 : 1);
        if (rsa) {
            EXPECT_EQ(dumped, openssl_cli_sign_sha1(certificate.key_pem, "abc"));
            EXPECT_TRUE(verify_sha1_rsa_signature(certificate.der, "abc", dumped));
            std::filesystem::path message = card.path() / "message";
            std::filesystem::path signature = card.path() / "peer-signature";
            write_binary_file(message, "abc");
            peer_of(card).run({"--login", "--pin", card.pin(), "--sign", "-m", "SHA1-RSA-PKCS", "--id",
                               to_hex(listing.id(0)), "--input-file", message.string(), "--output-file",
                               signature.string()});
            EXPECT_EQ(read_binary_file(signature), dumped);
        } else {
            EXPECT_TRUE(verify_sha1_ecdsa_signature(certificate.der, "abc", dumped));
        }
    }
}

// The container line a report printed under that certificate's block, as a
// user copies it from the screen; empty when the block has none.
std::string container_line_of(const std::string& out, const std::string& name) {
    const std::string marker = "Container name = \n  ";
    std::size_t at = out.find("\nNom du certificat : " + name + "\n");
    if (at == std::string::npos) return "";
    std::size_t line = out.find(marker, at);
    std::size_t next = out.find("\nNom du certificat : ", at + 1);
    if (line == std::string::npos || (next != std::string::npos && line > next)) return "";
    line += marker.size();
    return out.substr(line, out.find('\n', line) - line);
}

// All four slots filled: the certificates of 9A (RSA) and 9C (EC) are not
// the first one by chance but by choice. Each is chosen by the container line
// the listing run printed for it, set as SIGNPROBE_TOKEN the way a user
// pastes it, so the store holds it alone and it signs; the key of 9C gets
// the PIN a second time, by its context-specific login.
TEST_P(PivCard, EachSlotsCertificateChosenByItsContainerUriSigns) {
    SKIP_WITHOUT_CARD_STACK();
    Card card(Card::Piv{}, kFourSlots);
    PeerToken token = token_of(card);
    PeerListing listing = listing_of(card, token);
    ASSERT_EQ(listing.size(), 4u);
    RunResult listed = run(card, std::nullopt);
    ASSERT_EQ(listed.out, listing.head() + kRefused);

    const struct {
        std::size_t made;  // in the card's slots above
        bool rsa;
        std::size_t length;
        int verifications;
    } cases[] = {{0, true, 256, 1}, {1, false, 64, 2}};
    for (const auto& c : cases) {
        const CardCertificate& certificate = card.certificates()[c.made];
        std::size_t i = 0;
        while (i < listing.size() && listing.value(i) != certificate.der) ++i;
        ASSERT_LT(i, listing.size()) << "certificate " << c.made << " not listed";
        SCOPED_TRACE(listing.name(i));
        const std::string uri = container_line_of(listed.out, listing.name(i));
        ASSERT_NE(uri, "") << listed.out;

        ProcessOptions chosen = options(card.pin());
        chosen.env["SIGNPROBE_TOKEN"] = uri;
        RunResult r = run_with_card(card, {SIGNPROBE_BINARY}, chosen, stack());
        Bytes dumped = dumped_signature(r.out);
        Bytes expected = c.rsa ? openssl_cli_sign_sha1(certificate.key_pem, "abc") : dumped;
        PeerListing alone = listing.only(i);
        EXPECT_EQ(r.out, alone.head() + pin_lines(alone.spec(0)) + kHashAndSign + signature_lines(expected) + kBanner);
        EXPECT_EQ(r.err, Tested(listing.name(i), token.label).signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(dumped.size(), c.length);
        EXPECT_EQ(card.pin_verifications(), c.verifications);
        if (c.rsa) {
            EXPECT_TRUE(verify_sha1_rsa_signature(certificate.der, "abc", dumped));
        } else {
            EXPECT_TRUE(verify_sha1_ecdsa_signature(certificate.der, "abc", dumped));
        }
    }
}

// The card keeps its tries from run to run. A wrong PIN spends one and is
// reported; with one try left SIGNPROBE_PIN is not presented, the prompt
// may use it (and the right PIN gives the tries back); a blocked PIN is not
// presented at all.
TEST_P(PivCard, PinCountersKeepThePinFromLocking) {
    SKIP_WITHOUT_CARD_STACK();
    Card card(Card::Piv{}, {{"9a", "rsa2048", "Holder"}});
    PeerToken token = token_of(card);
    PeerListing listing = listing_of(card, token);
    const std::string head = listing.head();
    const int spec = listing.spec(0);
    const std::string who = "signprobe: the PIN of \"" + token.label + "\" ";
    const Tested tested = piv_tested(listing, token);
    ASSERT_EQ(card.pin_tries(), 3);

    RunResult first = run(card, "13572468");
    EXPECT_EQ(first.out, head + pin_failure(spec, kWrongPin) + kRefused);
    EXPECT_EQ(first.err, GetParam().says_count_low ? tested.wrong_pin_end("wrong PIN, few tries left", kFewTries)
                                                   : tested.wrong_pin_end("wrong PIN", ""));
    EXPECT_EQ(card.pin_tries(), 2);

    RunResult second = run(card, "13572468");
    EXPECT_EQ(second.out, head + pin_failure(spec, kWrongPin) + kRefused);
    EXPECT_EQ(second.err,
              (GetParam().says_count_low ? who + "was entered wrongly since its last use: few tries are left\n" : "") +
                  tested.wrong_pin_end("wrong PIN, 1 try left before the PIN locks", kOneTry));
    EXPECT_EQ(card.pin_tries(), 1);

    RunResult last = run(card, card.pin());
    EXPECT_EQ(last.out, head + pin_failure(spec, kCancelled) + kRefused);
    EXPECT_EQ(last.err, who +
                            "has one try left: SIGNPROBE_PIN is not presented, as a wrong one would lock it; run "
                            "without SIGNPROBE_PIN to enter the PIN at the prompt, which uses that last try\n" +
                            tested.not_signed("the PIN was not presented, to keep the last try before it locks"));
    EXPECT_EQ(card.pin_verifications(), 0);
    EXPECT_EQ(card.pin_tries(), 1);

    ProcessOptions typed = options(std::nullopt);
    typed.use_pty = true;
    typed.pty_input = card.pin() + "\n";
    typed.pty_input_after = "locks): ";
    RunResult prompt = run_with_card(card, {SIGNPROBE_BINARY}, typed, stack());
    EXPECT_EQ(prompt.terminal, "PIN for \"" + token.label + "\" (last try before the PIN locks): \r\n");
    Bytes reference = openssl_cli_sign_sha1(card.certificates()[0].key_pem, "abc");
    EXPECT_EQ(prompt.out, head + pin_lines(spec) + kHashAndSign + signature_lines(reference) + kBanner);
    EXPECT_TRUE(verify_sha1_rsa_signature(card.certificates()[0].der, "abc", reference));
    EXPECT_EQ(prompt.err, tested.signed_ok());
    EXPECT_EQ(card.pin_tries(), 3);

    card.set_pin_tries(0);
    RunResult blocked = run(card, card.pin());
    EXPECT_EQ(blocked.out, head + pin_failure(spec, kBlocked) + kRefused);
    EXPECT_EQ(blocked.err, who + "is locked: it is not presented\n" +
                               tested.not_signed("the PIN is locked", {unblock(token.label)}));
    EXPECT_EQ(card.pin_verifications(), 0);
    EXPECT_EQ(card.pin_tries(), 0);
}

// --list --metrics on the card, without a PIN: each certificate's series
// with the card's labels, and the PIN's states as the card keeps them: all
// tries, two left (ykcs11 says that few are left), one, none (locked).
TEST_P(PivCard, MetricsTellTheCertificatesAndThePinStates) {
    SKIP_WITHOUT_CARD_STACK();
    using namespace metrics_text;
    const std::vector<PivSlot> slots = {{"9a", "rsa2048", "Authentication Holder"}, {"9c", "p256", "Signature Holder"}};
    Card card(Card::Piv{}, slots);
    PeerToken token = token_of(card);
    PeerListing listing = listing_of(card, token);
    ASSERT_EQ(listing.size(), 2u);
    const std::string t =
        "module=\"" + module_path() + "\",token=\"" + token.label + "\",token_serial=\"" + token.serial + "\"";
    std::vector<CertificateSeries> certificates;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const Bytes& der = listing.value(i);
        std::string holder;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            if (card.certificates()[k].der == der) holder = slots[k].holder;
        }
        ASSERT_FALSE(holder.empty()) << "a certificate the card was not given";
        auto [not_before, not_after] = validity_of(der);
        certificates.push_back({t + ",label=\"" + listing.name(i) + "\",subject=\"CN=" + holder +
                                    "\",issuer=\"CN=" + holder + "\",serial=\"" + serial_of(der) + "\"",
                                not_before, not_after, false, true});
    }
    struct Case {
        int tries;
        std::string flags;  // locked, final try, count low
    } cases[] = {{3, "000"}, {2, GetParam().says_count_low ? "001" : "000"}, {1, "010"}, {0, "100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tries);
        card.set_pin_tries(c.tries);
        ProcessOptions o = options(std::nullopt);
        std::time_t before = std::time(nullptr);
        RunResult r = run_with_card(card, {SIGNPROBE_BINARY, "--list", "--metrics"}, o, stack());
        std::time_t after = std::time(nullptr);
        EXPECT_EQ(promtool_problems(r.out), "") << r.out;
        EXPECT_EQ(sorted_within_families(with_times_checked(r.out, before, after)),
                  certificate_series(certificates) + token_series({{t, c.flags}}) + run_series(true, 2))
            << r.err;
        EXPECT_EQ(card.pin_verifications(), 0);
        EXPECT_EQ(card.pin_tries(), c.tries);
    }
}

// The PIN is asked after the listing, when the key first needs it: the card
// is taken out of the reader while the prompt waits.
TEST_P(PivCard, CardPulledWhileThePinIsAsked) {
    SKIP_WITHOUT_CARD_STACK();
    Card card(Card::Piv{}, {{"9a", "p256", "Holder"}});
    PeerToken token = token_of(card);
    PeerListing listing = listing_of(card, token);
    ProcessOptions o = options(std::nullopt);
    o.use_pty = true;
    o.pty_input = card.pin() + "\n";
    o.pty_input_after = "\": ";  // the end of the prompt that names the token
    o.before_pty_input = [&] { pull_card(card); };
    RunResult r = run_with_card(card, {SIGNPROBE_BINARY}, o, stack(true));
    EXPECT_EQ(r.out, listing.head() + pin_failure(listing.spec(0), kRemoved) + kHashAndSign + signing_failure(kRemoved));
    // ykcs11 answers a device error for the card it lost; the slot tells it has gone.
    const char* answer = std::string(GetParam().name) == "ykcs11" ? "CKR_DEVICE_ERROR" : "CKR_DEVICE_REMOVED";
    EXPECT_EQ(r.err, piv_tested(listing, token).not_signed(answered(kRemovedWords, answer)));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.pty_input_sent);
    EXPECT_EQ(card.pin_verifications(), 0);
}

// The listing asks the card only what a certificate and a key need: no
// data object's value, no value twice, no call that fails as a whole.
TEST_P(PivCard, TheRunMakesNoFailedAttributeRead) {
    SKIP_WITHOUT_CARD_STACK();
    Card card(Card::Piv{}, kFourSlots);
    CountedRun counted = run_counting_calls(card, {SIGNPROBE_BINARY}, module_path(), card.pin(), stack());
    EXPECT_EQ(counted.run.exit_code, 0) << counted.run.describe();
    EXPECT_NE(counted.calls.find("C_GetAttributeValue "), std::string::npos) << counted.calls;
    EXPECT_EQ(failed_attribute_reads(counted.failed), "") << counted.failed;
}

// --all on the four slots: the user's login once, and the key of slot 9C
// (which asks at each signature) its context-specific login alone, whatever
// the order: no login the card refuses as done already.
TEST_P(PivCard, UnderAllOnlyTheKeyThatAsksLogsInAgain) {
    SKIP_WITHOUT_CARD_STACK();
    Card card(Card::Piv{}, kFourSlots);
    CountedRun counted = run_counting_calls(card, {SIGNPROBE_BINARY, "--all"}, module_path(), card.pin(), stack());
    // The key that asks signs (OpenSC's key-management key signs nothing on
    // this card, ykcs11's does: the run's status is the module's).
    const std::string& err = counted.run.err;
    std::size_t verdict = err.find("Certificate for Digital Signature\" on token ");
    ASSERT_NE(verdict, std::string::npos) << err;
    std::string line = err.substr(verdict, err.find('\n', verdict) - verdict);
    EXPECT_NE(line.find("\": signed, and the signature verifies with the certificate"), std::string::npos) << line;
    EXPECT_NE(counted.calls.find("\nC_Login 2\n"), std::string::npos) << counted.calls;
    EXPECT_EQ(counted.failed.find("C_Login "), std::string::npos) << counted.failed;
    EXPECT_EQ(card.pin_verifications(), 2);
}

INSTANTIATE_TEST_SUITE_P(Piv, PivCard,
                         testing::Values(Module{"OpenSC", opensc_module_path, std::nullopt, false},
                                         Module{"ykcs11", ykcs11_module_path, kYubicoReader, true}),
                         [](const testing::TestParamInfo<Module>& p) { return std::string(p.param.name); });

}  // namespace
