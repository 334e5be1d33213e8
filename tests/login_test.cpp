// Logging in as real cards need it, played by the fault module over SoftHSM2:
// PIN pads, keys that want the PIN for every signature, and the PIN
// counters, which must never let the run spend a try the user did not choose
// to risk. Whole reports and whole standard error, and the calls the token
// saw (C_Login above all) counted by the module.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "report_text.h"
#include "signer_card.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

std::string flag_text(CK_FLAGS flags) { return std::to_string(flags); }

// A file the fault module wrote; empty when it wrote none.
std::string read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signer's card, run as a user runs it: from SIGNPROBE_PIN or typed.
struct Card : SignerCard {
    explicit Card(const RsaKeyOptions& options = {}) : SignerCard("4321", options) {}

    ProcessOptions options(std::vector<std::string> faults, const std::optional<std::string>& pin) const {
        ProcessOptions o;
        o.env = env(std::move(faults), pin);
        // A prompt that waits for what is never typed ends the run.
        o.timeout = std::chrono::seconds(30);
        return o;
    }
    RunResult run(std::vector<std::string> faults, const std::optional<std::string>& pin) const {
        return run_process({SIGNPROBE_BINARY}, options(std::move(faults), pin));
    }
    // Typed at the prompt once it is shown; `meanwhile` runs while the
    // prompt waits.
    RunResult run_typed(std::vector<std::string> faults, const std::string& typed,
                        std::function<void()> meanwhile = {}) const {
        ProcessOptions o = options(std::move(faults), std::nullopt);
        o.use_pty = true;
        o.pty_input = typed;
        o.pty_input_after = ": ";
        o.before_pty_input = std::move(meanwhile);
        return run_process({SIGNPROBE_BINARY}, o);
    }
};

// The certificate Card makes, as the verdict names it.
const Tested kSigner("Signer", "signer");
const std::string kSigned = kSigner.signed_ok();

std::string pin_failure(int code) {
    return pin_lines(1) + "error with CryptSetProvParam...Last error : " + std::to_string(code);
}

TEST(PinPad, NoPromptTheReaderTakesThePin) {
    Card card;
    std::vector<std::string> pad = {"pin-pad pin=4321"};
    // On a terminal, so that a prompt would show there.
    ProcessOptions o = card.options(pad, std::nullopt);
    o.use_pty = true;
    RunResult r = run_process({SIGNPROBE_BINARY}, o);
    EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(r.err, "signprobe: enter the PIN on the reader of \"signer\"\n" + kSigned);
    EXPECT_EQ(r.terminal, "");
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(card.calls("C_Login"), 1);

    // A PIN that is set is presented as usual; an empty one is no login.
    RunResult given = card.run(pad, "4321");
    EXPECT_EQ(given.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(given.err, kSigned);
    RunResult none = card.run(pad, "");
    EXPECT_EQ(none.out, card.head() + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(none.err, kSigner.not_signed(kNoPinEmpty));
    EXPECT_EQ(card.calls("C_Login"), 0);
}

// A key that asks for the PIN at each signature: one SoftHSM2 hides until the
// login and itself refuses C_Sign on unless a context-specific login came
// after C_SignInit, and one seen in the listing (as on PIV cards), which
// SoftHSM2 will not mark, so the fault module plays it.
TEST(AlwaysAuthenticate, TheKeyGetsThePinAgainForItsSignature) {
    struct Case {
        const char* what;
        RsaKeyOptions options;
        std::vector<std::string> faults;
    } cases[] = {
        {"hidden before the login",
         {.extra_private_attributes = {attr_bool(CKA_ALWAYS_AUTHENTICATE, true)}},
         {}},
        {"seen in the listing",
         {.private_key_is_private = false, .label = "Signature key"},
         {"always-authenticate label=Signature%20key pin=4321"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(c.options);
        RunResult r = card.run(c.faults, "4321");
        EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(r.err, kSigned);
        EXPECT_EQ(card.calls("C_Login"), 2);

        std::vector<std::string> pad = c.faults;
        pad.insert(pad.begin(), "pin-pad pin=4321");
        RunResult reader = card.run(pad, std::nullopt);
        EXPECT_EQ(reader.out, card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(reader.err,
                  "signprobe: enter the PIN on the reader of \"signer\"\n"
                  "signprobe: enter the PIN on the reader of \"signer\" again, for this signature\n" + kSigned);
        EXPECT_EQ(card.calls("C_Login"), 2);

        // Typed once, presented twice.
        RunResult typed = card.run_typed(c.faults, "4321\n");
        EXPECT_EQ(typed.out, card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(typed.terminal, "PIN for \"signer\": \r\n");
        EXPECT_EQ(typed.err, kSigned);
        EXPECT_EQ(card.calls("C_Login"), 2);
    }
    // An ordinary key gets one login.
    Card plain;
    RunResult once = plain.run({}, "4321");
    EXPECT_EQ(once.out, plain.head() + pin_lines(1) + plain.signed_tail());
    EXPECT_EQ(once.err, kSigned);
    EXPECT_EQ(plain.calls("C_Login"), 1);
}

// A module that withholds CKA_ALWAYS_AUTHENTICATE, as absent or as
// sensitive, has an ordinary key: the flag costs no call of its own (each
// is card traffic), the run reads the token in the calls of one that says
// false. The key is seen in the listing or after the login; a module that
// lacks the flag matches no search on it either, and the key found without
// it is read once, for the flag.
TEST(AlwaysAuthenticate, AFlagTheModuleWithholdsCostsNoCall) {
    struct Case {
        const char* fault;
        int reads_seen, reads_hidden;  // C_GetAttributeValue calls
        int searches_hidden;           // C_FindObjects calls
    } cases[] = {
        {"", 3, 2, 3},
        {"attribute-invalid type=CKA_ALWAYS_AUTHENTICATE", 3, 2, 3},
        {"attribute-sensitive type=CKA_ALWAYS_AUTHENTICATE", 3, 2, 3},
        {"attribute-invalid type=CKA_ALWAYS_AUTHENTICATE searches=1", 3, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        for (bool seen_before_login : {true, false}) {
            SCOPED_TRACE(seen_before_login ? "seen in the listing" : "hidden until the login");
            Card card({.private_key_is_private = !seen_before_login});
            std::vector<std::string> faults;
            if (*c.fault != '\0') faults.push_back(c.fault);
            RunResult r = card.run(faults, "4321");
            EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
            EXPECT_EQ(r.err, kSigned);
            EXPECT_EQ(card.calls("C_GetAttributeValue"), seen_before_login ? c.reads_seen : c.reads_hidden);
            EXPECT_EQ(card.calls("C_FindObjects"), seen_before_login ? 3 : c.searches_hidden);
            EXPECT_EQ(card.calls("C_Login"), 1);
        }
    }
}

TEST(AlwaysAuthenticate, AWrongPinFailsTheLoginNotTheSecondOne) {
    Card card({.extra_private_attributes = {attr_bool(CKA_ALWAYS_AUTHENTICATE, true)}});
    RunResult r = card.run({}, "9999");
    EXPECT_EQ(r.out, card.head() + pin_failure(kWrongPin) + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(r.err, kSigner.wrong_pin_end("wrong PIN, few tries left", kFewTries));
    EXPECT_EQ(card.calls("C_Login"), 1);
}

// What the token's PIN counters say, just before the PIN would be presented.
TEST(PinCounters, NoTryIsSpentThatTheUserDidNotChoose) {
    Card card;
    const std::string locked = "signprobe: the PIN of \"signer\" is locked: it is not presented\n";
    const std::string final_try =
        "signprobe: the PIN of \"signer\" has one try left: SIGNPROBE_PIN is not presented, as a wrong one would "
        "lock it; run without SIGNPROBE_PIN to enter the PIN at the prompt, which uses that last try\n";
    const std::string low = "signprobe: the PIN of \"signer\" was entered wrongly since its last use: few tries are left\n";
    const std::string change =
        "signprobe: the PIN of \"signer\" is to be changed (the token says so); signprobe does not change it\n";
    const std::string reader = "signprobe: enter the PIN on the reader of \"signer\"";
    const std::string refused = kHashAndSign + signing_failure(kNotAuthenticated);
    const std::string locked_end = kSigner.not_signed("the PIN is locked", {unblock("signer")});
    const std::string kept_end = kSigner.not_signed("the PIN was not presented, to keep the last try before it locks");
    struct Case {
        const char* what;
        CK_FLAGS flags;
        bool pin_pad;
        std::string out;  // after the head
        std::string err;
        int logins;
    } cases[] = {
        {"locked", CKF_USER_PIN_LOCKED, false, pin_failure(kBlocked) + refused, locked + locked_end, 0},
        {"locked, PIN pad", CKF_USER_PIN_LOCKED, true, pin_failure(kBlocked) + refused, locked + locked_end, 0},
        {"final try", CKF_USER_PIN_FINAL_TRY, false, pin_failure(kCancelled) + refused, final_try + kept_end, 0},
        {"final try, PIN pad", CKF_USER_PIN_FINAL_TRY, true, pin_lines(1) + card.signed_tail(),
         reader + " (last try before the PIN locks)\n" + kSigned, 1},
        {"count low", CKF_USER_PIN_COUNT_LOW, false, pin_lines(1) + card.signed_tail(), low + kSigned, 1},
        {"to be changed", CKF_USER_PIN_TO_BE_CHANGED, false, pin_lines(1) + card.signed_tail(), change + kSigned, 1},
        {"count low, to be changed", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED, false,
         pin_lines(1) + card.signed_tail(), low + change + kSigned, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> faults = {"token-flags set=" + flag_text(c.flags)};
        if (c.pin_pad) faults.push_back("pin-pad pin=4321");
        RunResult r = card.run(faults, c.pin_pad ? std::nullopt : std::optional<std::string>("4321"));
        EXPECT_EQ(r.out, card.head() + c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(card.calls("C_Login"), c.logins) << c.what;
    }
}

TEST(PinCounters, ThePromptWarnsOfTheLastTryAndIsNotShownWhenLocked) {
    Card card;
    RunResult last = card.run_typed({"token-flags set=" + flag_text(CKF_USER_PIN_FINAL_TRY)}, "4321\n");
    EXPECT_EQ(last.terminal, "PIN for \"signer\" (last try before the PIN locks): \r\n");
    EXPECT_EQ(last.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(last.err, kSigned);
    EXPECT_EQ(card.calls("C_Login"), 1);

    ProcessOptions o = card.options({"token-flags set=" + flag_text(CKF_USER_PIN_LOCKED)}, std::nullopt);
    o.use_pty = true;
    RunResult locked = run_process({SIGNPROBE_BINARY}, o);
    EXPECT_EQ(locked.terminal, "");
    EXPECT_EQ(locked.out, card.head() + pin_failure(kBlocked) + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(locked.err, "signprobe: the PIN of \"signer\" is locked: it is not presented\n" +
                              kSigner.not_signed("the PIN is locked", {unblock("signer")}));
    EXPECT_EQ(card.calls("C_Login"), 0);
}

// No PIN and no terminal to ask on: the token is not asked about its PIN.
TEST(PinCounters, NotReadWhenNothingWillBePresented) {
    Card card;
    RunResult r = card.run({"token-flags set=" + flag_text(CKF_USER_PIN_COUNT_LOW)}, std::nullopt);
    EXPECT_EQ(r.out, card.head() + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(r.err, kSigner.not_signed(kNoPinNoTerminal, {kPipedPinNext}));
    // The listing's own: the token's slot and SoftHSM2's free one.
    EXPECT_EQ(card.calls("C_GetTokenInfo"), 2);
}

TEST(Prompt, NamesTheTokenAndNeverEchoes) {
    Card card;
    RunResult r = card.run_typed({}, "4321\n");
    EXPECT_EQ(r.terminal, "PIN for \"signer\": \r\n");
    ASSERT_TRUE(r.echo_at_input.has_value());
    EXPECT_FALSE(*r.echo_at_input);
    // The report so far is out before the question, which it explains.
    EXPECT_EQ(r.out_at_input, card.head());
    EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(r.err, kSigned);
}

// A label is the token's own text: control characters in it must not reach
// the terminal as such, neither in the prompt nor in the lines about the
// login on standard error.
TEST(Prompt, ALabelCannotDriveTheTerminal) {
    const std::string evil = "token-text field=label text=evil%1B[2J%07";
    const std::string shown = "evil\xEF\xBF\xBD[2J\xEF\xBF\xBD";
    Card card;
    card.uri_label = "evil\x1B[2J\x07";
    card.shown_label = shown;
    const std::string refused = kHashAndSign + signing_failure(kNotAuthenticated);

    RunResult typed = card.run_typed({evil}, "4321\n");
    EXPECT_EQ(typed.terminal, "PIN for \"" + shown + "\": \r\n");
    EXPECT_EQ(typed.out, card.head() + pin_lines(1) + card.signed_tail());
    const Tested evil_signer("Signer", shown);
    EXPECT_EQ(typed.err, evil_signer.signed_ok());
    // Nor can a right-to-left override or an isolate reorder the prompt.
    RunResult bidi = card.run_typed({"token-text field=label text=evil%E2%80%AE%E2%81%A6"}, "4321\n");
    EXPECT_EQ(bidi.terminal, "PIN for \"evil\xEF\xBF\xBD\xEF\xBF\xBD\": \r\n");
    EXPECT_EQ(bidi.err, Tested("Signer", "evil\xEF\xBF\xBD\xEF\xBF\xBD").signed_ok());

    struct Case {
        const char* what;
        std::vector<std::string> faults;
        std::string out;  // after the head
        std::string err;
    } cases[] = {
        {"locked", {"token-flags set=" + flag_text(CKF_USER_PIN_LOCKED)}, pin_failure(kBlocked) + refused,
         "signprobe: the PIN of \"" + shown + "\" is locked: it is not presented\n" +
             evil_signer.not_signed("the PIN is locked", {unblock(shown)})},
        {"final try", {"token-flags set=" + flag_text(CKF_USER_PIN_FINAL_TRY)}, pin_failure(kCancelled) + refused,
         "signprobe: the PIN of \"" + shown +
             "\" has one try left: SIGNPROBE_PIN is not presented, as a wrong one would lock it; run without "
             "SIGNPROBE_PIN to enter the PIN at the prompt, which uses that last try\n" +
             evil_signer.not_signed("the PIN was not presented, to keep the last try before it locks")},
        {"count low, to be changed", {"token-flags set=" + flag_text(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED)},
         pin_lines(1) + card.signed_tail(),
         "signprobe: the PIN of \"" + shown + "\" was entered wrongly since its last use: few tries are left\n"
         "signprobe: the PIN of \"" + shown + "\" is to be changed (the token says so); signprobe does not change it\n" +
             evil_signer.signed_ok()},
        {"PIN pad", {"pin-pad pin=4321"}, pin_lines(1) + card.signed_tail(),
         "signprobe: enter the PIN on the reader of \"" + shown + "\"\n" + evil_signer.signed_ok()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> faults = c.faults;
        faults.insert(faults.begin(), evil);
        bool pad = c.faults[0].rfind("pin-pad", 0) == 0;
        RunResult r = card.run(faults, pad ? std::nullopt : std::optional<std::string>("4321"));
        EXPECT_EQ(r.out, card.head() + c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// What changes on the token while the prompt waits is seen by the login,
// which reads the token again just before it presents the PIN.
TEST(Login, TheTokenChangesWhileThePinIsAsked) {
    Card card;
    const std::string refused = kHashAndSign + signing_failure(kNotAuthenticated);
    const std::filesystem::path changed = card.folder.path() / "changed";
    struct Case {
        const char* what;
        std::string fault;
        std::string out;  // after the head
        std::string err;
    } cases[] = {
        // Not warned of at the prompt: the PIN typed is not the last try's.
        {"the last try is reached", "token-flags set=" + flag_text(CKF_USER_PIN_FINAL_TRY),
         pin_failure(kCancelled) + refused,
         "signprobe: the PIN of \"signer\" now has one try left: the PIN typed is not presented\n" +
             kSigner.not_signed("the PIN was not presented, to keep the last try before it locks")},
        // Another token in the slot: neither the certificate's nor its PIN's.
        {"another token is in the slot", "token-text field=serial text=99999999",
         pin_failure(kRemoved) + kHashAndSign + signing_failure(kRemoved), kSigner.not_signed(kRemovedWords)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(changed);
        RunResult r = card.run_typed({c.fault + " when=" + changed.string()}, "4321\n",
                                     [&] { std::ofstream(changed).put('\n'); });
        EXPECT_EQ(r.terminal, "PIN for \"signer\": \r\n");
        EXPECT_EQ(r.out, card.head() + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(card.calls("C_Login"), 0);
    }
}

// The PIN leaves no copy behind: SIGNPROBE_PIN is gone from the environment
// before any module could read it, and the buffers the module was given
// hold no PIN once it was presented (a key that wants the PIN again for its
// signature holds it until then). The module itself looks, at the
// signature.
TEST(PinMemory, NoCopyLeftInTheEnvironmentOrInMemory) {
    struct Case {
        const char* what;
        RsaKeyOptions options;
        bool typed;
        std::string environment;
        std::string memory;
    } cases[] = {
        {"from SIGNPROBE_PIN", {}, false,
         "C_Initialize SIGNPROBE_PIN unset; at start: 0 bytes\nC_Login SIGNPROBE_PIN unset; at start: 0 bytes\n",
         "C_Sign: CKU_USER wiped\n"},
        {"typed", {}, true,
         "C_Initialize SIGNPROBE_PIN unset; at start: no entry\nC_Login SIGNPROBE_PIN unset; at start: no entry\n",
         "C_Sign: CKU_USER wiped\n"},
        {"again for the signature", {.extra_private_attributes = {attr_bool(CKA_ALWAYS_AUTHENTICATE, true)}}, false,
         "C_Initialize SIGNPROBE_PIN unset; at start: 0 bytes\nC_Login SIGNPROBE_PIN unset; at start: 0 bytes\n"
         "C_Login SIGNPROBE_PIN unset; at start: 0 bytes\n",
         "C_Sign: CKU_USER wiped\nC_Sign: CKU_CONTEXT_SPECIFIC wiped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(c.options);
        std::filesystem::path environment = card.folder.path() / "environment.txt";
        std::filesystem::path memory = card.folder.path() / "memory.txt";
        std::vector<std::string> watch = {"watch-environment file=" + environment.string(),
                                          "watch-pin-memory file=" + memory.string()};
        RunResult r = c.typed ? card.run_typed(watch, "4321\n") : card.run(watch, "4321");
        EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(r.err, kSigned);
        EXPECT_EQ(read_text_file(environment), c.environment);
        EXPECT_EQ(read_text_file(memory), c.memory);
    }
}

// A token with a PIN pad in a slot it cannot be taken out of is no card
// reader (gnome-keyring's module is one): the PIN is entered where the token
// asks for it.
TEST(PinPad, ATokenThatIsNoReaderAsksWhereItAsks) {
    Card card;
    RunResult r = card.run({"pin-pad pin=4321 reader=0"}, std::nullopt);
    EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(r.err, "signprobe: enter the PIN of \"signer\" where the token asks for it\n" + kSigned);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// A card's own try counter, played by the fault module: a wrong PIN is told
// with what the token says is left, down to the PIN it locked, which its
// administrator unblocks. The last try is spent only at the prompt.
TEST(PinCounters, AWrongPinIsToldWithTheTriesLeft) {
    Card card;
    const std::string wrong = kHashAndSign + signing_failure(kNotAuthenticated);
    const std::string low = "signprobe: the PIN of \"signer\" was entered wrongly since its last use: few tries are left\n";
    struct Case {
        int tries;
        bool typed;
        std::string before;  // the login's own lines
        std::string reason;
        std::vector<std::string> next;
    } cases[] = {
        {3, false, "", "wrong PIN, few tries left", {check_pin("signer", kFewTries)}},
        {2, false, low, "wrong PIN, 1 try left before the PIN locks", {check_pin("signer", kOneTry)}},
        {1, true, "", "wrong PIN, and the PIN is now locked", {unblock("signer")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tries);
        std::vector<std::string> faults = {"pin-counter tries=" + std::to_string(c.tries)};
        RunResult r = c.typed ? card.run_typed(faults, "9999\n") : card.run(faults, "9999");
        EXPECT_EQ(r.out, card.head() + pin_failure(kWrongPin) + wrong);
        EXPECT_EQ(r.err, c.before + kSigner.not_signed(answered(c.reason, "CKR_PIN_INCORRECT"), c.next));
        EXPECT_EQ(r.exit_code, 1);
    }
}

}  // namespace
