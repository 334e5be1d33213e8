// Runs through the project's fault module: a token module whose answers
// break the rules, each case choosing its misbehaviour. Every run must give
// a whole report with clear lines on standard error, never a crash, an
// over-read or a hang.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "report_text.h"
#include "support/ec_keys.h"
#include "support/fault_module.h"
#include "support/files.h"
#include "support/p11kit_config.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The report of a SoftHSM2 token as the fault module passes it on: only the
// module's file name differs.
std::string through_fault_module(const std::string& report) {
    return replace_all(report, "(libsofthsm2.so)", "(" + fault_module_file_name() + ")");
}

RunResult run_faults(const FaultModule& faults, const char* pin = nullptr) {
    EnvOverrides env = {{"SIGNPROBE_PIN", std::nullopt}};
    if (pin != nullptr) env["SIGNPROBE_PIN"] = pin;
    return run_process({SIGNPROBE_BINARY}, env_overrides(faults.env(), env));
}

TEST(FaultModule, WithoutFaultsPassesEveryCallThrough) {
    TokenFolder folder;
    Token token = folder.add_token("plain");
    RsaKey key = token.add_rsa_key_pair({0x01});
    add_certificate(token, "Plain", {0x01}, make_self_signed_certificate(key, {.common_name = "Plain"}));
    RunResult direct = run(folder, token.user_pin().c_str());
    ASSERT_EQ(direct.exit_code, 0) << direct.describe();
    RunResult wrapped = run_faults(FaultModule(folder, {"# none"}), token.user_pin().c_str());
    EXPECT_EQ(wrapped.out, through_fault_module(direct.out));
    EXPECT_EQ(direct.err, Tested("Plain", "plain").signed_ok());
    EXPECT_EQ(wrapped.err, direct.err);
    EXPECT_EQ(wrapped.exit_code, 0);
}

TEST(FaultModule, ConfigurationMistakeStopsTheModuleWithItsLine) {
    TokenFolder folder;
    folder.add_token("plain");
    struct Case {
        const char* line;
        const char* says;
    } cases[] = {{"no-such-fault", "no fault named no-such-fault"},
                 {"delay seconds=3", "delay takes no parameter seconds"},
                 {"attribute-invalid type=CKA_NOTHING", "bad value for type: CKA_NOTHING"}};
    for (const Case& c : cases) {
        FaultModule faults(folder, {c.line});
        RunResult r = run_faults(faults);
        std::string module = fault_module_path();
        EXPECT_EQ(r.err, "signprobe fault module: " + faults.config_path().string() + ":2: " + c.says +
                             "\nsignprobe: PKCS#11 module " + module +
                             ": cannot be loaded: call to C_GetFunctiontList failed in module: " + module +
                             ": Internal error\n" + store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794)))
            << c.line;
        EXPECT_EQ(r.exit_code, 1);
    }
}

// What a module may get wrong about an EC key: a signature longer than the
// buffer it was given is refused, and a key whose curve cannot be read (or
// whose length overstates it) signs by the certificate's curve, nothing read
// past what the module filled.
TEST(FaultModule, EcdsaAnswersAreBounded) {
    TokenFolder folder;
    Token token = folder.add_token("ec faults");
    EcKey key = EcKey::generate("P-384");
    import_ec_key_pair(token, key, {0x05});
    Bytes der = make_self_signed_certificate(key, {.common_name = "EC"});
    add_certificate(token, "EC", {0x05}, der);
    const char* pin = token.user_pin().c_str();
    std::string lines = key_lines(token, {0x05}, 2, 0);
    std::string head = through_fault_module(block("EC", der.size(), lines) + first("EC", lines, 2) + kAcquire +
                                            pin_lines(2) + kHashAndSign);

    RunResult overstated = run_faults(FaultModule(folder, {"sign-length-overstated by=1"}), pin);
    EXPECT_EQ(overstated.out, head + signing_failure(kBadSignature));
    EXPECT_EQ(overstated.err, "signprobe: PKCS#11 module " + fault_module_file_name() +
                                  ": token \"ec faults\": C_Sign gave 97 bytes for a buffer of 96; the signature is "
                                  "refused\n" +
                                  Tested("EC", "ec faults").not_signed(kOtherKey));
    EXPECT_EQ(overstated.exit_code, 1);

    for (const char* fault : {"attribute-invalid type=CKA_EC_PARAMS", "attribute-length-overstated type=CKA_EC_PARAMS"}) {
        SCOPED_TRACE(fault);
        RunResult r = run_faults(FaultModule(folder, {fault}), pin);
        Bytes dumped = dumped_signature(r.out);
        EXPECT_EQ(dumped.size(), 96u);
        EXPECT_TRUE(verify_sha1_ecdsa_signature(der, "abc", dumped));
        EXPECT_EQ(r.out, head + signature_lines(dumped) + kBanner);
        EXPECT_EQ(r.err, Tested("EC", "ec faults").signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
}

// ---- A module whose answers break the rules --------------------------------
//
// A token "hostile" holds "Good" (a certificate with its key pair, which the
// run signs with) and, for most cases, "Bad", the object the fault aims at.
// Whatever the module does, the run lists what can be trusted, names the
// module and what it did on standard error, and goes on.

constexpr const char* kGood = "Good";

// The end of a SoftHSM2 token's line in an empty store's explanation, and
// the note that closes it: its certificates kept private are not seen.
const std::string kPrivateNote =
    "; certificates it keeps private show only after the login\n"
    "  signprobe lists what a token shows before the login; it logs in only to sign with a certificate it listed\n";

// What the token holds besides Good.
enum class Bad {
    none,
    small,  // a certificate of its own key, subject "Bad subject", no key pair
    big,    // 20,000 bytes that no first read holds
};

// What the run ends with.
enum class Outcome {
    signs,       // Good listed alone, its key signs
    empty,       // nothing listed: the token or module was skipped
    bad_listed,  // the token holds Bad alone, listed under this case's name
    sign_fails,  // Good listed alone, its signing fails with the case's code
    ends_in_sign,  // Good listed alone, the run ends inside its signature
    nothing,       // the run ends before it prints anything
    not_opened,    // the store cannot be opened: the module gives it nothing
    login_fails,   // Good listed alone, its PIN step fails with the case's code, so its signing
};

struct HostileCase {
    const char* name;
    Bad bad;
    bool with_good;
    std::vector<std::string> faults;
    Outcome outcome;
    // Standard error, "%M: " standing for the module's prefix and "%T: " for
    // the token's, "%B" for the size of Bad's value, "%E" for the empty
    // store's explanation up to the module's path, "%P" for that path.
    std::string err;
    const char* bad_name = "Bad";
    int code = 0;
    std::string reason = "";  // the verdict's, for a signing that fails otherwise than below
};

struct HostileToken {
    TokenFolder folder;
    Token token;
    RsaKey key;
    Bytes good;
    Bytes bad;
    Bytes reference;

    explicit HostileToken(const HostileCase& c) : token(folder.add_token("hostile")), key(RsaKey::generate()) {
        if (c.with_good) {
            token.import_rsa_key_pair(key, {0x01});
            good = make_self_signed_certificate(key, {.common_name = kGood});
            add_certificate(token, kGood, {0x01}, good);
            reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
        }
        if (c.bad == Bad::small) bad = make_self_signed_certificate(RsaKey::generate(), {.common_name = "Bad subject"});
        if (c.bad == Bad::big) bad = Bytes(20000, 0x5A);
        // No id: no key can be behind the login for it either.
        if (c.bad != Bad::none) add_certificate(token, "Bad", {}, bad);
    }

    std::string expected_out(const HostileCase& c) const {
        switch (c.outcome) {
        case Outcome::signs:
        case Outcome::sign_fails:
        case Outcome::ends_in_sign:
        case Outcome::login_fails: {
            std::string lines = key_lines(token, {0x01}, 1);
            std::string pin = pin_lines(1);
            if (c.outcome == Outcome::login_fails) {
                pin += "error with CryptSetProvParam...Last error : " + std::to_string(c.code);
                return through_fault_module(block(kGood, good.size(), lines) + first(kGood, lines, 1) + kAcquire +
                                            pin + kHashAndSign) +
                       signing_failure(kNotAuthenticated);
            }
            std::string head = through_fault_module(block(kGood, good.size(), lines) + first(kGood, lines, 1) +
                                                    kAcquire + pin + kHashAndSign);
            if (c.outcome == Outcome::ends_in_sign) return head;
            return head + (c.outcome == Outcome::signs ? signature_lines(reference) + kBanner : signing_failure(c.code));
        }
        case Outcome::nothing: return "";
        case Outcome::not_opened: return "error with CertOpenStore\nerror num -2146893794\n";
        case Outcome::empty: return kSelect + "no certificate in the store: nothing to sign with\n";
        case Outcome::bad_listed:
            return block(c.bad_name, bad.size(), kNotFound) + first(c.bad_name, "", 0) + kAcquire +
                   "error with cryptacquirecertificate...";
        }
        return {};
    }

    std::string expected_err(const HostileCase& c) const {
        std::string module = "signprobe: PKCS#11 module " + fault_module_file_name() + ": ";
        std::string err = replace_all(c.err, "%T: ", module + "token \"hostile\": ");
        err = replace_all(err, "%M: ", module);
        err = replace_all(err, "%E", "signprobe: no certificate in the store; what it looked at:\n  PKCS#11 module " +
                                         fault_module_path());
        err = replace_all(err, "%P", fault_module_path());
        err = replace_all(err, "%F", fault_module_file_name());
        err = replace_all(err, "%B", std::to_string(bad.size()));
        return err + verdict(c);
    }

    // The words that end the run.
    std::string verdict(const HostileCase& c) const {
        switch (c.outcome) {
        case Outcome::signs: return Tested(kGood, "hostile").signed_ok();
        case Outcome::empty: return kEmptyStoreVerdict;
        case Outcome::bad_listed:
            // Bad has no id, so no key; a value that is no certificate has no findings.
            return (c.bad == Bad::big ? Tested(c.bad_name, "hostile", {}) : Tested(c.bad_name, "hostile"))
                .not_signed(kNoKeyWords);
        case Outcome::sign_fails:
            if (!c.reason.empty()) return Tested(kGood, "hostile").not_signed(c.reason);
            if (c.code == kFail) {
                return Tested(kGood, "hostile")
                    .not_signed(answered("signing failed (NTE_FAIL, error -2146893792)", "CKR_FUNCTION_NOT_SUPPORTED"));
            }
            return Tested(kGood, "hostile")
                .not_signed(c.code == 234 ? answered(kTooLongWords, "CKR_BUFFER_TOO_SMALL") : kOtherKey);
        case Outcome::login_fails:
            return Tested(kGood, "hostile")
                .not_signed(
                    answered("presenting the PIN failed (NTE_FAIL, error -2146893792)", "CKR_FUNCTION_NOT_SUPPORTED"));
        // A run the module ended has no verdict.
        case Outcome::ends_in_sign:
        case Outcome::nothing: return "";
        case Outcome::not_opened: return store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794));
        }
        return {};
    }
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileModule : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileModule, ReportsWhatCanBeTrustedAndNamesTheModule) {
    const HostileCase& c = GetParam();
    HostileToken t(c);
    RunResult r = run_faults(FaultModule(t.folder, c.faults), t.token.user_pin().c_str());
    EXPECT_EQ(r.out, t.expected_out(c));
    EXPECT_EQ(r.err, t.expected_err(c));
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.exit_code, c.outcome == Outcome::signs ? 0 : 1) << r.describe();
}

// The verdict of a run the module ended by exit() inside a call.
std::string not_finished_by_exit(const char* function) {
    return "signprobe: verdict: not finished: PKCS#11 module " + fault_module_file_name() + " exited inside " +
           function + "\n";
}

const HostileCase kHostileCases[] = {
    // Lengths that do not fit the buffer they came in: nothing is read past it.
    {"ValueLongerThanItsBuffer", Bad::small, true, {"attribute-length-overstated label=Bad"}, Outcome::signs,
     "%T: C_GetAttributeValue gave 73728 bytes of CKA_VALUE for a buffer of 8192; the object is skipped\n"},
    {"ValueLengthOfAllOnes", Bad::small, true, {"attribute-length-overstated label=Bad length=0xFFFFFFFF"},
     Outcome::signs,
     "%T: C_GetAttributeValue gave 4294967295 bytes of CKA_VALUE for a buffer of 8192; the object is skipped\n"},
    {"ValueReadLongerThanItsSizeQuery", Bad::big, true, {"attribute-length-overstated label=Bad by=16"},
     Outcome::signs,
     "%T: C_GetAttributeValue gave 20016 bytes of CKA_VALUE for a buffer of 20000; the object is skipped\n"},
    {"LabelLongerThanItsBuffer", Bad::small, true, {"attribute-length-overstated label=Bad type=CKA_LABEL"},
     Outcome::signs,
     "%T: C_GetAttributeValue gave 73728 bytes of CKA_LABEL for a buffer of 8192; the object is skipped\n"},
    // The needed length where CK_UNAVAILABLE_INFORMATION belongs is only a
    // "too small": the value is sized and read as it should be.
    {"TooSmallWithTheNeededLength", Bad::big, false, {"too-small-with-length label=Bad"}, Outcome::bad_listed, ""},
    // Sizes no token has: refused before anything is allocated.
    {"ValueSizedAtTwoToThe40", Bad::small, true, {"attribute-size label=Bad"}, Outcome::signs,
     "%T: C_GetAttributeValue sized CKA_VALUE at 1099511627776 bytes, more than the 4194304 an attribute may "
     "have; the object is skipped\n"},
    {"ValueSizedAtAllOnes", Bad::small, true, {"attribute-size label=Bad length=0xFFFFFFFF"}, Outcome::signs,
     "%T: C_GetAttributeValue sized CKA_VALUE at 4294967295 bytes, more than the 4194304 an attribute may "
     "have; the object is skipped\n"},
    {"ValueNeverFits", Bad::small, true, {"attribute-always-too-small label=Bad"}, Outcome::signs,
     "%T: C_GetAttributeValue answered CKR_BUFFER_TOO_SMALL for CKA_VALUE in a buffer of %B bytes, the size it "
     "had given; the object is skipped\n"},
    {"ValueWithheld", Bad::small, true, {"attribute-sensitive label=Bad"}, Outcome::signs,
     "%T: C_GetAttributeValue withheld the CKA_VALUE of a certificate: CKR_ATTRIBUTE_SENSITIVE (the field is "
     "sensitive and cannot be revealed); the certificate is skipped\n"},
    // Many-attribute calls that do not come back whole: read fewer at a
    // time, the report is the same as on a well-behaved module.
    {"NssAnswersTheWholeCallTypeInvalid", Bad::none, true, {"whole-call-invalid"}, Outcome::signs, ""},
    {"ManyAttributeCallsFail", Bad::none, true, {"many-attributes-fail rv=CKR_GENERAL_ERROR"}, Outcome::signs, ""},
    {"ManyAttributeCallsSensitive", Bad::none, true, {"many-attributes-fail rv=CKR_ATTRIBUTE_SENSITIVE"},
     Outcome::signs, ""},
    {"CallsOfMoreThanThreeAttributesFail", Bad::none, true, {"many-attributes-fail above=3 rv=CKR_DEVICE_ERROR"},
     Outcome::signs, ""},
    // A value the module cannot read fails the whole call that asks it, as
    // OpenSC's does on a card: the certificate is told and skipped.
    {"ValueUnreadable", Bad::small, true, {"value-fails label=Bad"}, Outcome::signs,
     "%T: C_GetAttributeValue withheld the CKA_VALUE of a certificate: CKR_GENERAL_ERROR (internal error); "
     "the certificate is skipped\n"},
    {"NoClassIsNoObject", Bad::small, true, {"attribute-invalid label=Bad type=CKA_CLASS"}, Outcome::signs, ""},
    {"LabelWithheldNamesByTheSubject", Bad::small, false, {"attribute-sensitive label=Bad type=CKA_LABEL"},
     Outcome::bad_listed, "", "Bad subject"},
    // Searches: counts past the room given, no end, repeats.
    {"FindGivesMoreThanItsRoom", Bad::none, true, {"find-overcount"}, Outcome::empty,
     "%T: C_FindObjects gave 1040 handles for room for 1024; the token is skipped\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: C_FindObjects gave 1040 handles for room for 1024\n"},
    {"FindNeverEnds", Bad::none, true, {"find-endless"}, Outcome::empty,
     "%T: C_FindObjects did not end after 1000000 handles; the token is skipped\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: C_FindObjects did not end after 1000000 handles\n"},
    {"FindRepeatsItselfForever", Bad::none, true, {"find-endless repeat=1"}, Outcome::empty,
     "%T: C_FindObjects did not end after 1000000 handles; the token is skipped\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: C_FindObjects did not end after 1000000 handles\n"},
    {"FindGivesEveryObjectTwice", Bad::none, true, {"find-duplicates"}, Outcome::signs,
     "%T: C_FindObjects gave the same object more than once; it is read once\n"},
    {"SearchCannotStart", Bad::none, true, {"fail function=C_FindObjectsInit"}, Outcome::empty,
     "%T: C_FindObjectsInit failed: CKR_GENERAL_ERROR (internal error)\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: Internal error\n"},
    {"SessionCannotOpen", Bad::none, true, {"fail function=C_OpenSession"}, Outcome::empty,
     "%T: C_OpenSession failed: CKR_GENERAL_ERROR (internal error); the token is skipped\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: Internal error\n"},
    // Slot lists.
    {"SlotCountOfTwoToThe40", Bad::none, true, {"slot-count"}, Outcome::empty,
     "%M: C_GetSlotList counted 1099511627776 slots, more than the 4096 a module may have; the module is "
     "skipped\n"
     "%E: the slot list could not be read: C_GetSlotList counted 1099511627776 slots, more than the 4096 a "
     "module may have\n"},
    {"SlotListLongerThanItsBuffer", Bad::none, true, {"slot-list-overstated"}, Outcome::empty,
     "%M: C_GetSlotList gave 68 slots for a list of 64; the module is skipped\n"
     "%E: the slot list could not be read: C_GetSlotList gave 68 slots for a list of 64\n"},
    {"SlotListedTwice", Bad::none, true, {"slot-duplicates"}, Outcome::signs,
     "%M: C_GetSlotList listed the same slot more than once: each is read once\n"},
    {"SlotListFails", Bad::none, true, {"fail function=C_GetSlotList"}, Outcome::empty,
     "%M: C_GetSlotList failed: CKR_GENERAL_ERROR (internal error); the module is skipped\n"
     "%E: the slot list could not be read: Internal error\n"},
    // Signatures.
    {"SignatureLongerThanItsBuffer", Bad::none, true, {"sign-length-overstated"}, Outcome::sign_fails,
     "%T: C_Sign gave 4352 bytes for a buffer of 256; the signature is refused\n", "", -2146893818},
    {"SignatureSizedAtTwoToThe40", Bad::none, true, {"sign-length-huge"}, Outcome::sign_fails,
     "%T: C_Sign asked for 1099511627776 bytes, more than the 256 the key's signature has\n", "", 234},
    // The token's own refusals, named in the verdict by their PKCS#11 name.
    {"KeyRefusedAtSignInit", Bad::none, true, {"fail function=C_SignInit rv=CKR_KEY_FUNCTION_NOT_PERMITTED"},
     Outcome::sign_fails, "", "", -2146893821,
     answered("key refused: the token does not sign with it", "CKR_KEY_FUNCTION_NOT_PERMITTED")},
    {"TokenRemovedAtTheSignature", Bad::none, true, {"fail function=C_Sign rv=CKR_DEVICE_REMOVED"},
     Outcome::sign_fails, "", "", kRemoved, answered(kRemovedWords, "CKR_DEVICE_REMOVED")},
    // The certificate tells an RSA signature's size: the token's CKA_MODULUS
    // is never asked, whatever it would claim.
    {"ModulusSizedAtTwoToThe40", Bad::none, true, {"attribute-size type=CKA_MODULUS"}, Outcome::signs, ""},
    // Lengths left as the caller set them: not taken as given, so no byte of
    // another object's shows as this one's.
    {"LabelLengthUntouched", Bad::small, false,
     {"lengths-untouched label=Bad type=CKA_LABEL function=C_GetAttributeValue"}, Outcome::bad_listed, "",
     "Bad subject"},
    {"EveryLengthUntouched", Bad::small, true, {"lengths-untouched label=Bad function=C_GetAttributeValue"},
     Outcome::signs, ""},
    // A value no first read holds comes to the size query, whose length
    // left untouched is no size either: the value is taken for absent.
    {"BigValueLengthUntouched", Bad::big, true,
     {"lengths-untouched label=Bad type=CKA_VALUE function=C_GetAttributeValue"}, Outcome::signs,
     "%T: C_GetAttributeValue withheld the CKA_VALUE of a certificate: CKR_ATTRIBUTE_TYPE_INVALID (the field is "
     "invalid or does not exist); the certificate is skipped\n"},
    {"SlotCountUntouched", Bad::none, true, {"lengths-untouched function=C_GetSlotList"}, Outcome::empty,
     "%E: 0 slots, 0 tokens\n"},
    {"SearchCountUntouched", Bad::none, true, {"lengths-untouched function=C_FindObjects"}, Outcome::empty,
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": 0 objects, no X.509 certificate" + kPrivateNote},
    // A module that ends the process inside a call ends the run as failed;
    // a child it forks inside one makes no run of its own.
    {"ExitInsideSign", Bad::none, true, {"exit function=C_Sign"}, Outcome::ends_in_sign,
     "%M: exited inside C_Sign; the run ends\n" + not_finished_by_exit("C_Sign")},
    {"ExitInsideTheFirstCall", Bad::none, true, {"exit function=C_Initialize status=3"}, Outcome::nothing,
     "%M: exited inside C_Initialize; the run ends\n" + not_finished_by_exit("C_Initialize")},
    {"ForkInsideSign", Bad::none, true, {"fork function=C_Sign"}, Outcome::signs, ""},
    // (Not inside C_Login: the PIN's page is not the child's, which would
    // crash in the module reading it.)
    {"ForkInsideEveryAttributeRead", Bad::none, true, {"fork function=C_GetAttributeValue"}, Outcome::signs, ""},
    // No function list where C_GetFunctionList says CKR_OK.
    {"NoFunctionList", Bad::none, true, {"no-function-list"}, Outcome::not_opened,
     "signprobe: PKCS#11 module %P: cannot be loaded: C_GetFunctionList answered CKR_OK without a function list\n"},
};

// A NULL entry in the module's function list, for every entry the run
// calls: named once, the call fails as not supported, the run goes on.
const HostileCase kNullEntryCases[] = {
    {"C_Initialize", Bad::none, true, {"null-entry function=C_Initialize"}, Outcome::not_opened,
     "%M: its function list has no C_Initialize; the call fails as not supported\n"
     "signprobe: PKCS#11 module %P: cannot be initialised: CKR_FUNCTION_NOT_SUPPORTED (this operation is not "
     "supported)\n"},
    // p11-kit would call these itself once the module is initialised.
    {"C_Finalize", Bad::none, true, {"null-entry function=C_Finalize"}, Outcome::not_opened,
     "%M: its function list has no C_Finalize; the call fails as not supported\n"
     "signprobe: PKCS#11 module %P: cannot be initialised: CKR_FUNCTION_NOT_SUPPORTED (this operation is not "
     "supported)\n"},
    {"C_CloseSession", Bad::none, true, {"null-entry function=C_CloseSession"}, Outcome::not_opened,
     "%M: its function list has no C_CloseSession; the call fails as not supported\n"
     "signprobe: PKCS#11 module %P: cannot be initialised: CKR_FUNCTION_NOT_SUPPORTED (this operation is not "
     "supported)\n"},
    {"C_GetSlotList", Bad::none, true, {"null-entry function=C_GetSlotList"}, Outcome::empty,
     "%M: its function list has no C_GetSlotList; the call fails as not supported\n"
     "%M: C_GetSlotList failed: CKR_FUNCTION_NOT_SUPPORTED (this operation is not supported); the module is skipped\n"
     "%E: the slot list could not be read: This operation is not supported\n"},
    {"C_GetTokenInfo", Bad::none, true, {"null-entry function=C_GetTokenInfo"}, Outcome::empty,
     "%M: its function list has no C_GetTokenInfo; the call fails as not supported\n"
     "%E: 2 slots, 0 tokens, 2 whose information could not be read (a card is in the reader, and %F cannot read "
     "it)\n"},
    {"C_OpenSession", Bad::none, true, {"null-entry function=C_OpenSession"}, Outcome::empty,
     "%M: its function list has no C_OpenSession; the call fails as not supported\n"
     "%T: C_OpenSession failed: CKR_FUNCTION_NOT_SUPPORTED (this operation is not supported); the token is skipped\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: This operation is not supported\n"},
    {"C_FindObjectsInit", Bad::none, true, {"null-entry function=C_FindObjectsInit"}, Outcome::empty,
     "%M: its function list has no C_FindObjectsInit; the call fails as not supported\n"
     "%T: C_FindObjectsInit failed: CKR_FUNCTION_NOT_SUPPORTED (this operation is not supported)\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: This operation is not supported\n"},
    {"C_FindObjects", Bad::none, true, {"null-entry function=C_FindObjects"}, Outcome::empty,
     "%M: its function list has no C_FindObjects; the call fails as not supported\n"
     "%T: C_FindObjects failed: CKR_FUNCTION_NOT_SUPPORTED (this operation is not supported)\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": its objects could not be read: This operation is not supported\n"},
    {"C_GetAttributeValue", Bad::none, true, {"null-entry function=C_GetAttributeValue"}, Outcome::empty,
     "%M: its function list has no C_GetAttributeValue; the call fails as not supported\n"
     "%E: 2 slots, 1 token, 1 not initialised\n"
     "    token \"hostile\": 2 objects, 2 of them could not be read, no X.509 certificate" + kPrivateNote},
    {"C_Login", Bad::none, true, {"null-entry function=C_Login"}, Outcome::login_fails,
     "%M: its function list has no C_Login; the call fails as not supported\n", "", kFail},
    {"C_SignInit", Bad::none, true, {"null-entry function=C_SignInit"}, Outcome::sign_fails,
     "%M: its function list has no C_SignInit; the call fails as not supported\n", "", kFail},
    {"C_Sign", Bad::none, true, {"null-entry function=C_Sign"}, Outcome::sign_fails,
     "%M: its function list has no C_Sign; the call fails as not supported\n", "", kFail},
    // Not called on a run that goes well: the run is the same without them.
    {"C_GetSlotInfo", Bad::none, true, {"null-entry function=C_GetSlotInfo"}, Outcome::signs, ""},
    {"C_GetSessionInfo", Bad::none, true, {"null-entry function=C_GetSessionInfo"}, Outcome::signs, ""},
    {"C_GetFunctionList", Bad::none, true, {"null-entry function=C_GetFunctionList"}, Outcome::signs, ""},
};

INSTANTIATE_TEST_SUITE_P(NullEntry, HostileModule, testing::ValuesIn(kNullEntryCases),
                         [](const testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(Cases, HostileModule, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

// The same through p11-kit's configuration, where p11-kit's own list for
// the module stands between: its holes are found in the module's own list.
TEST(NullEntryInAConfiguredModule, IsNamedAndTheRunGoesOn) {
    struct Case {
        const char* fault;
        Outcome outcome;
        std::string err;
    } cases[] = {
        {"null-entry function=C_GetSlotList", Outcome::empty,
         "%M: its function list has no C_GetSlotList; the call fails as not supported\n"
         "%M: C_GetSlotList failed: CKR_FUNCTION_NOT_SUPPORTED (this operation is not supported); the module is "
         "skipped\n"
         "signprobe: no certificate in the store; what it looked at:\n"
         "  PKCS#11 module faults (%F): the slot list could not be read: This operation is not supported\n"},
        {"null-entry function=C_Finalize", Outcome::empty,
         "%M: its function list has no C_Finalize; the call fails as not supported\n"
         "signprobe: PKCS#11 module faults: cannot be initialised: CKR_FUNCTION_NOT_SUPPORTED (this "
         "operation is not supported)\n"
         "signprobe: no certificate in the store; what it looked at:\n"
         "  PKCS#11 module faults: cannot be initialised: CKR_FUNCTION_NOT_SUPPORTED (this operation is not "
         "supported)\n"},
        {"null-entry function=C_Sign", Outcome::sign_fails,
         "%M: its function list has no C_Sign; the call fails as not supported\n"},
        // Before p11-kit meets it, which would crash.
        {"no-function-list", Outcome::not_opened,
         "signprobe: cannot load the PKCS#11 modules: PKCS#11 module %P: C_GetFunctionList answered CKR_OK "
         "without a function list\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        HostileCase hostile{"configured", Bad::none, true, {c.fault}, c.outcome, c.err, "", kFail};
        HostileToken t(hostile);
        FaultModule faults(t.folder, {c.fault});
        ModuleConfig config;
        config.add_module("faults", {"module: " + fault_module_path()});
        RunResult r = run_process(config.isolated({SIGNPROBE_BINARY}),
                                  env_overrides(faults.env(), {{"SIGNPROBE_MODULE", std::nullopt},
                                                               {"SIGNPROBE_NSSDB", ""},
                                                               {"SIGNPROBE_PIN", t.token.user_pin()}}));
        EXPECT_EQ(r.out, t.expected_out(hostile));
        EXPECT_EQ(r.err, replace_all(t.expected_err(hostile), "%F", fault_module_file_name()));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
    }
}

// ---- Token text that would drive the terminal -----------------------------

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// On a card every call may be card traffic: a value that failed is not
// asked again, whether the whole call or the value alone fails, and the
// other attributes are still read in one call.
TEST(HostileModule, AValueThatFailedIsNotAskedAgain) {
    for (const char* rv : {"CKR_GENERAL_ERROR", "CKR_DEVICE_ERROR", "CKR_FUNCTION_FAILED"}) {
        SCOPED_TRACE(rv);
        HostileCase c{"ValueUnreadable", Bad::small, true, {std::string("value-fails label=Bad rv=") + rv},
                      Outcome::signs, ""};
        HostileToken t(c);
        std::filesystem::path calls = t.folder.path() / "calls.txt";
        std::filesystem::path failed = t.folder.path() / "failed.txt";
        c.faults.push_back("count-calls file=" + calls.string() + " failed=" + failed.string());
        RunResult r = run_faults(FaultModule(t.folder, c.faults), t.token.user_pin().c_str());
        EXPECT_EQ(r.out, t.expected_out(c));
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        // Besides the answers per attribute of a key asked for what it lacks.
        Bytes answers = read_binary_file(failed);
        std::istringstream lines(std::string(answers.begin(), answers.end()));
        std::string errors;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" CKR_ATTRIBUTE_TYPE_INVALID ") == std::string::npos) errors += line + "\n";
        }
        EXPECT_EQ(errors, std::string("C_GetAttributeValue ") + rv + " 1\n");
    }
}

// A module that answers a read of exactly the length it was told without
// writing the value: the label reads as empty (the certificate is named by
// its subject), never as the other certificate's label left in the buffer.
// Which of the two the token gives first changes from process to process
// (SoftHSM2 orders by address), so the run is made a few times, each
// listing compared whole in the order it came.
TEST(HostileModule, AnUnwrittenLabelIsNotAnotherObjectsBytes) {
    TokenFolder folder;
    Token token = folder.add_token("two");
    Bytes beta = make_self_signed_certificate(RsaKey::generate(), {.common_name = "Beta subject"});
    Bytes alpha = make_self_signed_certificate(RsaKey::generate(), {.common_name = "Alpha subject"});
    add_certificate(token, "beta", {}, beta);
    add_certificate(token, "alpha", {}, alpha);
    FaultModule faults(folder, {"value-unwritten label=alpha type=CKA_LABEL"});
    auto listing = [](const std::string& first_name, std::size_t first_size, const std::string& second_name,
                      std::size_t second_size) {
        return block(first_name, first_size, kNotFound) + block(second_name, second_size, kNotFound) +
               first(first_name, "", 0) + kAcquire + "error with cryptacquirecertificate...";
    };
    const std::string alpha_first = listing("Alpha subject", alpha.size(), "beta", beta.size());
    const std::string beta_first = listing("beta", beta.size(), "Alpha subject", alpha.size());
    for (int run = 0; run < 4; ++run) {
        RunResult r = run_faults(faults);
        if (r.out == alpha_first) {
            EXPECT_EQ(r.err, Tested("Alpha subject", "two").not_signed(kNoKeyWords));
        } else {
            EXPECT_EQ(r.out, beta_first);
            EXPECT_EQ(r.err, Tested("beta", "two").not_signed(kNoKeyWords));
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
    }
}

TEST(HostileText, ControlCharactersFromTheTokenAreReplaced) {
    HostileCase c{"text", Bad::none, false, {}, Outcome::signs, ""};
    HostileToken t(c);
    t.token.import_rsa_key_pair(t.key, {0x01});
    Bytes der = make_self_signed_certificate(t.key, {.common_name = "Good"});
    // ESC sequences, CR, line ends, BEL, DEL and a C1 CSI in the label.
    add_certificate(t.token, std::string("Go\x1b[2Jod\r\n***\x07\x7f\xc2\x9b", 18), {0x01}, der);
    FaultModule faults(t.folder, {"token-text field=label text=Evil%1B[2J%0D%0A***%07",
                                  "token-text field=model text=Soft%00HSM%C2%9B"});
    RunResult r = run_faults(faults, t.token.user_pin().c_str());

    std::string r3 = kReplacement;
    std::string name = "Go" + r3 + "[2Jod" + r3 + r3 + "***" + r3 + r3 + r3;
    std::string label("Evil\x1b[2J\r\n***\x07", 14);
    std::string lines = replace_all(key_lines(label, t.token.serial(), {0x01}, 1),
                                    "SoftHSM v2 \"" + label + "\" (libsofthsm2.so)",
                                    // A NUL inside the model no longer cuts the name short.
                                    "Soft" + r3 + "HSM" + r3 + " \"Evil" + r3 + "[2J" + r3 + r3 + "***" + r3 +
                                        "\" (" + fault_module_file_name() + ")");
    Bytes reference = openssl_cli_sign_sha1(t.key.write_private_key_pem(t.folder.path()), "abc");
    EXPECT_EQ(r.out, block(name, der.size(), lines) + first(name, lines, 1) + kAcquire + pin_lines(1) + kHashAndSign +
                         signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, Tested(name, "Evil" + r3 + "[2J" + r3 + r3 + "***" + r3).signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(HostileText, ControlCharactersInTheSubjectAreReplaced) {
    TokenFolder folder;
    Token token = folder.add_token("subject");
    Bytes der = make_self_signed_certificate(RsaKey::generate(), {.common_name = "CN\x1b]0;title\x07"});
    add_certificate(token, "", {}, der);
    RunResult r = run(folder);
    std::string name = std::string("CN") + kReplacement + "]0;title" + kReplacement;
    EXPECT_EQ(r.out, block(name, der.size(), kNotFound) + first(name, "", 0) + kAcquire +
                         "error with cryptacquirecertificate...");
    EXPECT_EQ(r.err, Tested(name, "subject").not_signed(kNoKeyWords));
    EXPECT_EQ(r.exit_code, 1);
}

// The loader's own message names the module's path as it is: it reaches
// standard error printable, no line forged.
TEST(HostileText, LoaderMessageIsMadePrintable) {
    std::string path = "/nonexistent/a\x1b[2J\r\nsignprobe: forged.so";
    RunResult r = run_process({SIGNPROBE_BINARY}, {{"SIGNPROBE_MODULE", path}, {"SIGNPROBE_NSSDB", ""}});
    std::string r3 = kReplacement;
    std::string shown = "/nonexistent/a" + r3 + "[2J" + r3 + r3 + "signprobe: forged.so";
    EXPECT_EQ(r.out, "error with CertOpenStore\nerror num -2146893794\n");
    EXPECT_EQ(r.err, "signprobe: PKCS#11 module " + shown + ": cannot be loaded: couldn't load module: " + shown +
                         ": " + shown + ": cannot open shared object file: No such file or directory\n" +
                         store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794)));
    EXPECT_EQ(r.exit_code, 1);
}

// Bidi controls (embeddings, overrides, isolates, marks, the Arabic letter
// mark) would reorder the rest of a line (the module's file name with it) in
// a bidi-aware viewer; default-ignorable characters (zero-width ones, the
// word joiner and invisible operators, the soft hyphen, variation
// selectors, tag characters past U+FFFF) hide a difference; the line and
// paragraph separators break a line in an editor: each becomes one U+FFFD
// in a certificate's label, a token's label and its model, on standard
// output, standard error and in the JSON.
TEST(HostileText, BidiAndInvisibleCharactersFromTheTokenAreReplaced) {
    const char32_t characters[] = {0x202A, 0x202B, 0x202C,  0x202D,  0x202E,  0x2066,  0x2067, 0x2068, 0x2069,
                                   0x200B, 0x200C, 0x200D,  0x200E,  0x200F,  0xFEFF,  0x2028, 0x2029, 0x061C,
                                   0x2060, 0x2061, 0x2062,  0x2063,  0x2064,  0x00AD,  0x034F, 0x180E, 0x3164,
                                   0xFE0F, 0xFFF0, 0x1D173, 0xE0001, 0xE0041, 0xE007F, 0xE0100};
    for (char32_t character : characters) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(character));
        SCOPED_TRACE(hex);
        std::string raw;
        if (character < 0x800) {
            raw = {static_cast<char>(0xC0 | (character >> 6)), static_cast<char>(0x80 | (character & 0x3F))};
        } else if (character < 0x10000) {
            raw = {static_cast<char>(0xE0 | (character >> 12)), static_cast<char>(0x80 | ((character >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (character & 0x3F))};
        } else {
            raw = {static_cast<char>(0xF0 | (character >> 18)), static_cast<char>(0x80 | ((character >> 12) & 0x3F)),
                   static_cast<char>(0x80 | ((character >> 6) & 0x3F)), static_cast<char>(0x80 | (character & 0x3F))};
        }
        std::string encoded;
        for (unsigned char byte : raw) {
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            encoded += hex;
        }
        HostileCase c{"text", Bad::none, false, {}, Outcome::signs, ""};
        HostileToken t(c);
        t.token.import_rsa_key_pair(t.key, {0x01});
        Bytes der = make_self_signed_certificate(t.key, {.common_name = "Good"});
        add_certificate(t.token, "Na" + raw + "me", {0x01}, der);
        FaultModule faults(t.folder,
                           {"token-text field=label text=La" + encoded + "bel", "token-text field=model text=Mo" + encoded + "del"});
        RunResult r = run_faults(faults, t.token.user_pin().c_str());

        std::string name = std::string("Na") + kReplacement + "me";
        // The container is a URI: the label's bytes are percent-encoded there.
        std::string lines = "Container name = \n  " + container("La" + raw + "bel", t.token.serial(), {0x01}) +
                            "\nProvider name = \n  Mo" + kReplacement + "del \"La" + kReplacement + "bel\" (" +
                            fault_module_file_name() + ")\nProvider type number = \n  1\nKey spec type number = \n  1\n";
        Bytes reference = openssl_cli_sign_sha1(t.key.write_private_key_pem(t.folder.path()), "abc");
        EXPECT_EQ(r.out, block(name, der.size(), lines) + first(name, lines, 1) + kAcquire + pin_lines(1) +
                             kHashAndSign + signature_lines(reference) + kBanner);
        EXPECT_EQ(r.err, Tested(name, std::string("La") + kReplacement + "bel").signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();

        // The JSON names the certificate and the token as the report does;
        // the container, a URI, holds the label percent-encoded.
        RunResult json = run_process({SIGNPROBE_BINARY, "--json"},
                                     env_overrides(faults.env(), {{"SIGNPROBE_PIN", t.token.user_pin()}}));
        EXPECT_EQ(json.out.find(raw), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"name\": \"" + name + "\""), std::string::npos) << json.out;
        EXPECT_NE(json.out.find(std::string("\"label\": \"La") + kReplacement + "bel\""), std::string::npos)
            << json.out;
        EXPECT_EQ(json.err, r.err);
        EXPECT_EQ(json.exit_code, 0) << json.describe();
    }
}

// ---- A slow token, a killed run, a report that cannot be written ----------

// Good alone, the first search of the token held up for 1.5 s.
struct SlowToken {
    HostileCase c{"slow", Bad::none, true, {}, Outcome::signs, ""};
    HostileToken t{c};
    FaultModule faults{t.folder, {"delay function=C_FindObjectsInit calls=1 ms=1500"}};
};

TEST(SlowToken, ProgressLineOnTheTerminalThenCleared) {
    SlowToken slow;
    ProcessOptions options;
    options.env = env_overrides(slow.faults.env(), {{"SIGNPROBE_PIN", slow.t.token.user_pin()}});
    options.use_pty = true;
    options.stderr_on_pty = true;
    RunResult r = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_EQ(r.out, slow.t.expected_out(slow.c));
    // The terminal ends its lines with CR LF.
    EXPECT_EQ(r.terminal, "signprobe: waiting for token \"hostile\": reading its certificates...\r\x1b[K" +
                              replace_all(Tested(kGood, "hostile").signed_ok(), "\n", "\r\n"));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(SlowToken, NoProgressLineWhenStandardErrorIsNoTerminal) {
    SlowToken slow;
    RunResult r = run_faults(slow.faults, slow.t.token.user_pin().c_str());
    EXPECT_EQ(r.out, slow.t.expected_out(slow.c));
    EXPECT_EQ(r.err, Tested(kGood, "hostile").signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// A run on a token whose module is slowed by `delay`, its standard error on
// a terminal: the report, the whole terminal (its lines end CR LF) and the
// status checked, the progress lines given.
void expect_progress_lines(const std::string& delay, const std::string& lines) {
    HostileCase c{"slow", Bad::none, true, {}, Outcome::signs, ""};
    HostileToken t(c);
    FaultModule faults(t.folder, {delay});
    ProcessOptions options;
    options.env = env_overrides(faults.env(), {{"SIGNPROBE_PIN", t.token.user_pin()}});
    options.use_pty = true;
    options.stderr_on_pty = true;
    RunResult r = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_EQ(r.out, t.expected_out(c));
    EXPECT_EQ(r.terminal, lines + replace_all(Tested(kGood, "hostile").signed_ok(), "\n", "\r\n"));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// Every call that may keep the user waiting has its progress line: the
// token information read while the slots are listed too.
TEST(SlowToken, SlowTokenInformationHasItsProgressLine) {
    std::string line =
        "signprobe: waiting for " + fault_module_file_name() + ": reading a token's information...\r\x1b[K";
    expect_progress_lines("delay function=C_GetTokenInfo calls=2 ms=1500", line + line);
}

// A slow signature names the token it waits for, not only its module.
TEST(SlowToken, SlowSignatureHasTheTokensProgressLine) {
    expect_progress_lines("delay function=C_Sign ms=1500", "signprobe: waiting for token \"hostile\": signing...\r\x1b[K");
}

// A line of the platform's never lands inside a progress line: the PIN-pad
// instruction after a slow token information read starts a line of its own.
TEST(SlowToken, PinPadInstructionOnALineOfItsOwn) {
    HostileCase c{"slow-pad", Bad::none, true, {}, Outcome::signs, ""};
    HostileToken t(c);
    FaultModule faults(t.folder, {"pin-pad pin=" + t.token.user_pin(), "delay function=C_GetTokenInfo ms=1500",
                                  "delay function=C_Login ms=1500"});
    ProcessOptions options;
    options.env = env_overrides(faults.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    options.use_pty = true;
    options.stderr_on_pty = true;
    RunResult r = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_EQ(r.out, t.expected_out(c));
    std::string listing =
        "signprobe: waiting for " + fault_module_file_name() + ": reading a token's information...\r\x1b[K";
    std::string login = "signprobe: waiting for token \"hostile\": logging in...";
    EXPECT_EQ(r.terminal, listing + listing + login +
                              "\r\x1b[Ksignprobe: enter the PIN on the reader of \"hostile\"\r\n" + login +
                              "\r\x1b[K" + replace_all(Tested(kGood, "hostile").signed_ok(), "\n", "\r\n"));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// Killed while the token keeps it waiting, a run keeps every line it printed
// before the call, though its output is a pipe.
TEST(SlowToken, KilledRunKeepsWhatItPrinted) {
    HostileCase c{"killed", Bad::none, true, {}, Outcome::signs, ""};
    HostileToken t(c);
    std::string lines = through_fault_module(key_lines(t.token, {0x01}, 1));
    std::string listed = block(kGood, t.good.size(), lines) + first(kGood, lines, 1) + kAcquire;
    struct Wait {
        const char* function;
        std::string printed;
    };
    for (const Wait& wait : {Wait{"C_Login", listed + pin_lines(1)}, Wait{"C_Sign", listed + pin_lines(1) + kHashAndSign}}) {
        SCOPED_TRACE(wait.function);
        FaultModule faults(t.folder, {std::string("delay ms=600000 function=") + wait.function});
        ProcessOptions options;
        options.env = env_overrides(faults.env(), {{"SIGNPROBE_PIN", t.token.user_pin()}});
        options.kill_when_out_shows = wait.printed;
        options.timeout = std::chrono::seconds(60);
        RunResult r = run_process({SIGNPROBE_BINARY}, options);
        EXPECT_EQ(r.out, wait.printed);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, SIGKILL) << r.describe();
    }
}

TEST(Report, FailedWriteEndsTheRunWithStatusOne) {
    TokenFolder folder;
    Token token = folder.add_token("full");
    RsaKey key = token.add_rsa_key_pair({0x01});
    add_certificate(token, "Full", {0x01}, make_self_signed_certificate(key, {.common_name = "Full"}));
    // The whole run, and the version alone.
    for (const char* arguments : {"", "--version"}) {
        SCOPED_TRACE(arguments);
        RunResult r = run_process({"/bin/sh", "-c", "exec \"$0\" $1 >/dev/full", SIGNPROBE_BINARY, arguments},
                                  env_overrides(folder.env(), {{"SIGNPROBE_PIN", token.user_pin()}}));
        EXPECT_EQ(r.err, "signprobe: cannot write the report: No space left on device\n");
        EXPECT_EQ(r.exit_code, 1) << r.describe();
    }
}

}  // namespace
