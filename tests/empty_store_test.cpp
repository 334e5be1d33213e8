// An empty store explains itself: standard error says what the store looked
// at (each module with its slots and tokens, the modules left out and why,
// the tokens whose objects could not be read), while the report on standard
// output stays the two lines of an empty store.
#include <gtest/gtest.h>

#include <functional>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/p11kit_config.h"
#include "support/p11kit_server.h"
#include "support/temp_folder.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

const std::string kEmptyReport = kSelect + "no certificate in the store: nothing to sign with\n";
const std::string kHeader = "signprobe: no certificate in the store; what it looked at:\n";
// SoftHSM2's tokens require the login: what they keep private is not seen.
const std::string kPrivate = "; certificates it keeps private show only after the login";
const std::string kLoginNote =
    "  signprobe lists what a token shows before the login; it logs in only to sign with a certificate it listed\n";

void expect_empty_store(const RunResult& r, const std::string& err) {
    EXPECT_EQ(r.out, kEmptyReport);
    EXPECT_EQ(r.err, err + kEmptyStoreVerdict);
    EXPECT_EQ(r.exit_code, 1);
}

// Every @KEY@ of text replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [from, to] : values) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// SoftHSM2 named by SIGNPROBE_MODULE: the module is named by its path.
TEST(EmptyStore, SoftHsmFolders) {
    struct Case {
        const char* name;
        std::function<void(TokenFolder&)> make;
        std::string explained;  // after the module's name
    };
    const Case cases[] = {
        {"no token initialised", [](TokenFolder&) {}, ": 1 slot, 0 tokens, 1 not initialised\n"},
        {"a token without objects", [](TokenFolder& folder) { folder.add_token("empty"); },
         ": 2 slots, 1 token, 1 not initialised\n"
         "    token \"empty\": 0 objects, no X.509 certificate" + kPrivate + "\n" + kLoginNote},
        // Before the login SoftHSM2 shows the public half only.
        {"a token with a key pair and no certificate",
         [](TokenFolder& folder) { folder.add_token("keys only").add_rsa_key_pair({0x01}); },
         ": 2 slots, 1 token, 1 not initialised\n"
         "    token \"keys only\": 1 object, no X.509 certificate" + kPrivate + "\n" + kLoginNote},
        // A label is the module's text: it must not steer the terminal.
        {"a label with control characters",
         [](TokenFolder& folder) { folder.add_token("a\x1b[2Jb\x7f"); },
         ": 2 slots, 1 token, 1 not initialised\n"
         "    token \"a\uFFFD[2Jb\uFFFD\": 0 objects, no X.509 certificate" + kPrivate + "\n" + kLoginNote},
        // A certificate kept private (CKA_PRIVATE) is hidden until the login.
        {"a private certificate",
         [](TokenFolder& folder) {
             Token token = folder.add_token("private");
             add_certificate(token, CertificateObject{.label = "Hidden",
                                                      .id = {0x01},
                                                      .value = make_self_signed_certificate(RsaKey::generate()),
                                                      .is_private = true});
         },
         ": 2 slots, 1 token, 1 not initialised\n"
         "    token \"private\": 0 objects, no X.509 certificate" + kPrivate + "\n" + kLoginNote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenFolder folder;
        c.make(folder);
        expect_empty_store(run(folder), kHeader + "  PKCS#11 module " + softhsm_module_path() + c.explained);
    }
}

TEST(EmptyStore, TwoTokensInSlotOrder) {
    TokenFolder folder;
    folder.add_token("first");
    folder.add_token("second").add_rsa_key_pair({0x02});
    // SoftHSM2 numbers its slots by serial: the order is the one pkcs11-tool lists.
    RunResult slots = run_process({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--list-slots"},
                                  env_overrides(folder.env()));
    ASSERT_EQ(slots.exit_code, 0) << slots.describe();
    std::string first = "    token \"first\": 0 objects, no X.509 certificate" + kPrivate + "\n";
    std::string second = "    token \"second\": 1 object, no X.509 certificate" + kPrivate + "\n";
    bool first_first = slots.out.find("token label        : first") < slots.out.find("token label        : second");
    expect_empty_store(run(folder), kHeader + "  PKCS#11 module " + softhsm_module_path() +
                                        ": 3 slots, 2 tokens, 1 not initialised\n" +
                                        (first_first ? first + second : second + first) + kLoginNote);
}

// What the module would not answer, played by the fault module over SoftHSM2
// with a token that holds a certificate the store then does not get.
TEST(EmptyStore, ModuleAnswersThatLeaveItEmpty) {
    struct Case {
        const char* fault;
        std::string err;  // with @MODULE@ for the fault module's path, @FILE@ its file name
    };
    const Case cases[] = {
        {"fail function=C_OpenSession rv=CKR_DEVICE_ERROR",
         "signprobe: PKCS#11 module @FILE@: token \"card\": C_OpenSession failed: An error occurred on the device "
         "(0x30); the token is skipped\n" +
             kHeader +
             "  PKCS#11 module @MODULE@: 2 slots, 1 token, 1 not initialised\n"
             "    token \"card\": its objects could not be read: An error occurred on the device\n"},
        {"fail function=C_GetAttributeValue rv=CKR_DEVICE_ERROR",
         kHeader + "  PKCS#11 module @MODULE@: 2 slots, 1 token, 1 not initialised\n"
                   "    token \"card\": 1 object, 1 of them could not be read, no X.509 certificate" + kPrivate + "\n" +
             kLoginNote},
        {"fail function=C_GetSlotList rv=CKR_DEVICE_ERROR",
         "signprobe: PKCS#11 module @FILE@: C_GetSlotList failed: An error occurred on the device (0x30); the module "
         "is skipped\n" +
             kHeader + "  PKCS#11 module @MODULE@: the slot list could not be read: An error occurred on the device\n"},
        {"fail function=C_GetTokenInfo rv=CKR_DEVICE_ERROR",
         kHeader + "  PKCS#11 module @MODULE@: 2 slots, 0 tokens, 2 whose information could not be read (a card is "
                   "in the reader, and @FILE@ cannot read it)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TokenFolder folder;
        Token token = folder.add_token("card");
        RsaKey key = RsaKey::generate();
        add_certificate(token, "Card", {0x01}, make_self_signed_certificate(key, {.common_name = "Card"}));
        FaultModule faults(folder, {c.fault});
        RunResult r = run_process({SIGNPROBE_BINARY}, env_overrides(faults.env(), {{"SIGNPROBE_PIN", std::nullopt}}));
        std::string err = filled(c.err, {{"@MODULE@", fault_module_path()}, {"@FILE@", fault_module_file_name()}});
        expect_empty_store(r, err);
    }
}

// p11-kit's own configuration, seen in a private mount namespace where its
// module folder holds only this test's files: a module that cannot be
// initialised, the trust module and an NSS database that cannot be opened
// are named with why they give nothing.
TEST(EmptyStore, ConfiguredModulesLeftOut) {
    TokenFolder folder;
    folder.add_token("empty");
    ModuleConfig config;
    config.add_module("softhsm", {"module: " + softhsm_module_path()});
    config.add_module("broken", {"module: " + fault_module_path()});
    config.add_module("trust", {"module: p11-kit-trust.so", "trust-policy: yes"});
    std::string no_database = (folder.path() / "no-nssdb").string();
    std::string faults = folder.write_file("faults", "fail function=C_Initialize rv=CKR_DEVICE_ERROR\n").string();
    RunResult r = run_process(config.isolated({SIGNPROBE_BINARY}),
                              env_overrides(folder.env(), {{"SIGNPROBE_MODULE", std::nullopt},
                                                           {"SIGNPROBE_FAULTS", faults},
                                                           {"SIGNPROBE_NSSDB", no_database},
                                                           {"SIGNPROBE_PIN", std::nullopt}}));
    std::string broken =
        "PKCS#11 module broken: cannot be initialised: An error occurred on the device (CKR_DEVICE_ERROR)\n";
    std::string database = "NSS database " + no_database + ": cannot be opened: no such folder\n";
    expect_empty_store(r, "signprobe: " + broken + "signprobe: " + database + kHeader +
                              "  PKCS#11 module softhsm (libsofthsm2.so): 2 slots, 1 token, 1 not initialised\n"
                              "    token \"empty\": 0 objects, no X.509 certificate" + kPrivate + "\n" +
                              "  " + broken +
                              "  PKCS#11 module trust: left out, a trust-policy module (the system's anchors)\n"
                              "  " + database + kLoginNote);
}

// Trust anchors and authorities a token marks as such are not the user's:
// left out as p11-kit-trust's are, and counted. SoftHSM2 lets only its
// security officer set CKA_TRUSTED: the fault module plays that mark.
TEST(EmptyStore, TrustAnchorsAreLeftOutAndCounted) {
    TokenFolder folder;
    Token token = folder.add_token("anchors");
    Bytes ca = make_self_signed_certificate(RsaKey::generate(), {.common_name = "Root"});
    add_certificate(token, CertificateObject{.label = "Root", .id = {0x01}, .value = ca,
                                             .extra_attributes = {attr_ulong(CKA_CERTIFICATE_CATEGORY, 2)}});
    add_certificate(token, "Anchor", {0x02}, ca);
    FaultModule faults(folder, {"attribute-true type=CKA_TRUSTED label=Anchor"});
    RunResult r = run_process({SIGNPROBE_BINARY}, env_overrides(faults.env(), {{"SIGNPROBE_PIN", std::nullopt}}));
    expect_empty_store(r, kHeader + "  PKCS#11 module " + fault_module_path() +
                              ": 2 slots, 1 token, 1 not initialised\n"
                              "    token \"anchors\": 2 objects, no personal X.509 certificate: 2 certificates "
                              "marked as trust anchor or authority left out" + kPrivate + "\n" + kLoginNote);
}

// Modules whose answers hide a cause outside them: a card in the reader that
// the module does not know, a TPM module that reaches no TPM, p11-kit's
// client without a server. The first two are played by the fault module
// under the real modules' file names.
TEST(EmptyStore, ModulesThatCannotSeeWhatIsThere) {
    TokenFolder folder;
    folder.add_token("card");
    auto under_name = [&](const char* file_name) {
        std::filesystem::path link = folder.path() / file_name;
        std::filesystem::create_symlink(fault_module_path(), link);
        return link.string();
    };
    std::string opensc = under_name("opensc-pkcs11.so");
    FaultModule unknown_card(folder, {"fail function=C_GetTokenInfo rv=CKR_TOKEN_NOT_RECOGNIZED"});
    RunResult card = run_process({SIGNPROBE_BINARY}, env_overrides(unknown_card.env(), {{"SIGNPROBE_MODULE", opensc},
                                                                                        {"SIGNPROBE_PIN", std::nullopt}}));
    expect_empty_store(card, kHeader + "  PKCS#11 module " + opensc +
                                 ": 2 slots, 0 tokens, 2 not recognised (a card is in the reader, and OpenSC does "
                                 "not know it)\n");

    std::string tpm = under_name("libtpm2_pkcs11.so");
    FaultModule no_tpm(folder, {"fail function=C_Initialize rv=CKR_GENERAL_ERROR"});
    RunResult start = run_process({SIGNPROBE_BINARY},
                                  env_overrides(no_tpm.env(), {{"SIGNPROBE_MODULE", tpm}, {"SIGNPROBE_PIN", std::nullopt}}));
    EXPECT_EQ(start.out, "error with CertOpenStore\nerror num -2146893794\n");
    EXPECT_EQ(start.err, "signprobe: PKCS#11 module " + tpm +
                             ": cannot be initialised: Internal error (CKR_GENERAL_ERROR): most likely no TPM is "
                             "reachable (tpm2-pkcs11 reaches it through tpm2-abrmd or /dev/tpmrm0; TPM2_PKCS11_TCTI "
                             "names another)\n" +
                             store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794)));
    EXPECT_EQ(start.exit_code, 1);

    // No server address, and no runtime folder where a default one would be.
    TempFolder runtime("runtime");
    RunResult client = run_process({SIGNPROBE_BINARY}, env_overrides(folder.env(), {{"SIGNPROBE_MODULE", p11kit_client_module_path()},
                                                                                    {"P11_KIT_SERVER_ADDRESS", std::nullopt},
                                                                                    {"XDG_RUNTIME_DIR", runtime.path().string()},
                                                                                    {"SIGNPROBE_PIN", std::nullopt}}));
    expect_empty_store(client, kHeader + "  PKCS#11 module " + p11kit_client_module_path() +
                                   ": 0 slots, 0 tokens (P11_KIT_SERVER_ADDRESS is unset: p11-kit's client has no "
                                   "server to reach)\n");
}

}  // namespace
