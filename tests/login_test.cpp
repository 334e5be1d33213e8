// Logging in as real cards need it, played by the fault module over SoftHSM2:
// PIN pads, keys that want the PIN for every signature, and the PIN
// counters, which must never let the run spend a try the user did not choose
// to risk. Whole reports and whole standard error, and the calls the token
// saw (C_Login above all) counted by the module.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

std::string flag_text(CK_FLAGS flags) { return std::to_string(flags); }

// One signing certificate with its key on a token seen through the fault
// module, which also counts the calls the run makes.
struct Card {
    TokenFolder folder;
    Token token;
    RsaKey key;
    Bytes der;
    Bytes id{0x31};
    std::filesystem::path counts;

    explicit Card(const RsaKeyOptions& options = {})
        : token(folder.add_token("signer", "12345678", "4321")), key(RsaKey::generate()) {
        token.import_rsa_key_pair(key, id, options);
        der = make_self_signed_certificate(key, {.common_name = "Signer"});
        add_certificate(token, "Signer", id, der);
        counts = folder.path() / "calls.txt";
    }

    std::string key_part() const {
        return "Container name = \n  " + container(token.label(), token.serial(), id) +
               "\nProvider name = \n  SoftHSM v2 \"signer\" (" + fault_module_file_name() +
               ")\nProvider type number = \n  1\nKey spec type number = \n  1\n";
    }
    std::string head() const { return block("Signer", der.size(), key_part()) + first("Signer", key_part(), 1) + kAcquire; }
    std::string signed_tail() const {
        return kHashAndSign + signature_lines(openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc")) +
               kBanner;
    }

    ProcessOptions options(std::vector<std::string> faults, const std::optional<std::string>& pin) const {
        faults.push_back("count-calls file=" + counts.string());
        ProcessOptions o;
        o.env = env_overrides(FaultModule(folder, faults).env(), {{"SIGNPROBE_PIN", pin}});
        // A prompt that waits for what is never typed ends the run.
        o.timeout = std::chrono::seconds(30);
        return o;
    }
    RunResult run(std::vector<std::string> faults, const std::optional<std::string>& pin) const {
        return run_process({SIGNPROBE_BINARY}, options(std::move(faults), pin));
    }
    // Typed at the prompt once it is shown.
    RunResult run_typed(std::vector<std::string> faults, const std::string& typed) const {
        ProcessOptions o = options(std::move(faults), std::nullopt);
        o.use_pty = true;
        o.pty_input = typed;
        o.pty_input_after = ": ";
        return run_process({SIGNPROBE_BINARY}, o);
    }

    // How often the run called the function, as the module counted it.
    int calls(const std::string& function) const {
        std::ifstream in(counts);
        std::string name;
        int count = 0;
        while (in >> name >> count) {
            if (name == function) return count;
        }
        return 0;
    }
};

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
    EXPECT_EQ(r.err, "signprobe: enter the PIN on the reader of \"signer\"\n");
    EXPECT_EQ(r.terminal, "");
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(card.calls("C_Login"), 1);

    // A PIN that is set is presented as usual; an empty one is no login.
    RunResult given = card.run(pad, "4321");
    EXPECT_EQ(given.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(given.err, "");
    RunResult none = card.run(pad, "");
    EXPECT_EQ(none.out, card.head() + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(none.err, "");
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
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(card.calls("C_Login"), 2);

        std::vector<std::string> pad = c.faults;
        pad.insert(pad.begin(), "pin-pad pin=4321");
        RunResult reader = card.run(pad, std::nullopt);
        EXPECT_EQ(reader.out, card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(reader.err,
                  "signprobe: enter the PIN on the reader of \"signer\"\n"
                  "signprobe: enter the PIN on the reader of \"signer\" again, for this signature\n");
        EXPECT_EQ(card.calls("C_Login"), 2);

        // Typed once, presented twice.
        RunResult typed = card.run_typed(c.faults, "4321\n");
        EXPECT_EQ(typed.out, card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(typed.terminal, "PIN for \"signer\": \r\n");
        EXPECT_EQ(card.calls("C_Login"), 2);
    }
    // An ordinary key gets one login.
    Card plain;
    EXPECT_EQ(plain.run({}, "4321").out, plain.head() + pin_lines(1) + plain.signed_tail());
    EXPECT_EQ(plain.calls("C_Login"), 1);
}

TEST(AlwaysAuthenticate, AWrongPinFailsTheLoginNotTheSecondOne) {
    Card card({.extra_private_attributes = {attr_bool(CKA_ALWAYS_AUTHENTICATE, true)}});
    RunResult r = card.run({}, "9999");
    EXPECT_EQ(r.out, card.head() + pin_failure(kWrongPin) + kHashAndSign + signing_failure(kNotAuthenticated));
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
    struct Case {
        const char* what;
        CK_FLAGS flags;
        bool pin_pad;
        std::string out;  // after the head
        std::string err;
        int logins;
    } cases[] = {
        {"locked", CKF_USER_PIN_LOCKED, false, pin_failure(kBlocked) + refused, locked, 0},
        {"locked, PIN pad", CKF_USER_PIN_LOCKED, true, pin_failure(kBlocked) + refused, locked, 0},
        {"final try", CKF_USER_PIN_FINAL_TRY, false, pin_failure(kCancelled) + refused, final_try, 0},
        {"final try, PIN pad", CKF_USER_PIN_FINAL_TRY, true, pin_lines(1) + card.signed_tail(),
         reader + " (last try before the PIN locks)\n", 1},
        {"count low", CKF_USER_PIN_COUNT_LOW, false, pin_lines(1) + card.signed_tail(), low, 1},
        {"to be changed", CKF_USER_PIN_TO_BE_CHANGED, false, pin_lines(1) + card.signed_tail(), change, 1},
        {"count low, to be changed", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED, false,
         pin_lines(1) + card.signed_tail(), low + change, 1},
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
    EXPECT_EQ(last.err, "");
    EXPECT_EQ(card.calls("C_Login"), 1);

    ProcessOptions o = card.options({"token-flags set=" + flag_text(CKF_USER_PIN_LOCKED)}, std::nullopt);
    o.use_pty = true;
    RunResult locked = run_process({SIGNPROBE_BINARY}, o);
    EXPECT_EQ(locked.terminal, "");
    EXPECT_EQ(locked.out, card.head() + pin_failure(kBlocked) + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(locked.err, "signprobe: the PIN of \"signer\" is locked: it is not presented\n");
    EXPECT_EQ(card.calls("C_Login"), 0);
}

// No PIN and no terminal to ask on: the token is not asked about its PIN.
TEST(PinCounters, NotReadWhenNothingWillBePresented) {
    Card card;
    RunResult r = card.run({"token-flags set=" + flag_text(CKF_USER_PIN_COUNT_LOW)}, std::nullopt);
    EXPECT_EQ(r.out, card.head() + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(r.err, "");
    // The listing's own: the token's slot and SoftHSM2's free one.
    EXPECT_EQ(card.calls("C_GetTokenInfo"), 2);
}

TEST(Prompt, NamesTheTokenAndNeverEchoes) {
    Card card;
    RunResult r = card.run_typed({}, "4321\n");
    EXPECT_EQ(r.terminal, "PIN for \"signer\": \r\n");
    ASSERT_TRUE(r.echo_at_input.has_value());
    EXPECT_FALSE(*r.echo_at_input);
    EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(r.err, "");
}

// A label is the token's own text: control characters in it must not reach
// the terminal as such.
TEST(Prompt, ALabelCannotDriveTheTerminal) {
    Card card;
    RunResult r = card.run_typed({"token-text field=label text=evil%1B[2J%07"}, "4321\n");
    EXPECT_EQ(r.terminal, "PIN for \"evil\xEF\xBF\xBD[2J\xEF\xBF\xBD\": \r\n");
    // Nor can a right-to-left override reorder the prompt.
    RunResult bidi = card.run_typed({"token-text field=label text=evil%E2%80%AE%E2%81%A6"}, "4321\n");
    EXPECT_EQ(bidi.terminal, "PIN for \"evil\xEF\xBF\xBD\xEF\xBF\xBD\": \r\n");
}

}  // namespace
