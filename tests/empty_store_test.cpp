// An empty store explains itself: standard error says what the store looked
// at (each module with its slots and tokens, the modules left out and why,
// the tokens whose objects could not be read), while the report on standard
// output stays the two lines of an empty store.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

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

// An empty store whose cause the verdict names: what to do, then the
// verdict (after "nothing tested: ").
std::string ending(const std::vector<std::string>& next, const std::string& verdict) {
    std::string out;
    for (const auto& line : next) out += "signprobe: " + line + "\n";
    return out + "signprobe: verdict: nothing tested: " + verdict + "\n";
}

void expect_explained_empty_store(const RunResult& r, const std::string& err) {
    EXPECT_EQ(r.out, kEmptyReport);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_code, 1);
}

// The same run with --json: the run's verdict and its what-next lines have
// the reason, and so has the store's left-out note of it (when given).
nlohmann::json expect_json_reason(std::vector<std::string> argv, const EnvOverrides& env, const std::string& reason,
                                  std::size_t next_lines, bool left_out) {
    argv.push_back("--json");
    RunResult r = run_process(argv, env);
    RunResult valid = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, {}, r.out);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << r.out;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["verdict"]["reason"], reason) << r.out;
    EXPECT_EQ(doc["verdict"].value("next", nlohmann::json::array()).size(), next_lines) << r.out;
    for (const auto& line : doc["verdict"].value("next", nlohmann::json::array())) EXPECT_EQ(line["reason"], reason);
    bool noted = false;
    for (const auto& note : doc["store"]["left_out"]) noted = noted || note["reason"] == reason;
    EXPECT_EQ(noted, left_out) << r.out;
    EXPECT_EQ(r.exit_code, 1);
    return doc;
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
    FaultModule unknown_card(folder, {"card-not-recognised listed=1"});
    RunResult card = run_process({SIGNPROBE_BINARY}, env_overrides(unknown_card.env(), {{"SIGNPROBE_MODULE", opensc},
                                                                                        {"SIGNPROBE_PIN", std::nullopt}}));
    expect_explained_empty_store(
        card, kHeader + "  PKCS#11 module " + opensc +
                  ": 2 slots, 0 tokens, 2 not recognised (token not recognized: a card is in readers \"Virtual PCD 00 "
                  "00\" and \"Virtual PCD 00 00\", and OpenSC does not know it)\n" +
                  ending({"check that the card is inserted the right way round and is a card this module supports "
                          "(pkcs11-tool -L lists what it sees); ask the card's issuer which module it needs"},
                         "token not recognized: PKCS#11 module \"opensc-pkcs11.so\" does not know the cards in "
                         "readers \"Virtual PCD 00 00\" and \"Virtual PCD 00 00\""));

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

// A card that went away while the store was read, or that no driver of the
// module knows: the store says so, by the reader's name where the module
// gives it, not that the token holds nothing or keeps it behind the login.
// Played by the fault module under OpenSC's file name.
TEST(EmptyStore, ACardPulledOrNotRecognised) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        std::string told;       // standard error before the explanation, "%T: " the token's prefix
        std::string explained;  // after the module's path
        const char* reason;     // the verdict's
    };
    const std::string removed_note = "the card went away while it was read (its slot holds no token now)\n";
    const std::string removed_line = "    token \"card\": the card went away while it was read\n";
    const std::string unknown_card =
        ": 2 slots, 0 tokens, 1 not initialised, 1 not recognised (token not recognized: a card is in reader "
        "\"Virtual PCD 00 00\", and OpenSC does not know it)\n";
    const Case cases[] = {
        // OpenSC lists a slot whose card it does not know among those
        // without a token; the slot itself says a token is there.
        {"not recognised, not listed with a token",
         {"card-not-recognised token=card"},
         "",
         unknown_card,
         "card_not_recognised"},
        {"not recognised, listed with a token",
         {"card-not-recognised token=card listed=1"},
         "",
         unknown_card,
         "card_not_recognised"},
        // OpenSC's answers once the card is out.
        {"pulled before the search",
         {"card-pulled token=card"},
         "%T: C_FindObjectsInit failed: The device was removed or unplugged (0x32)\n%T: " + removed_note,
         ": 2 slots, 1 token, 1 not initialised\n" + removed_line,
         "card_removed"},
        {"pulled at the certificate's value",
         {"card-pulled token=card at=C_GetAttributeValue rv=CKR_TOKEN_NOT_PRESENT"},
         "%T: " + removed_note,
         ": 2 slots, 1 token, 1 not initialised\n" + removed_line,
         "card_removed"},
        // ykcs11 leaves the token listed, its search finding nothing.
        {"pulled, the token left listed",
         {"card-pulled token=card style=ykcs11"},
         "%T: " + removed_note,
         ": 2 slots, 1 token, 1 not initialised\n" + removed_line,
         "card_removed"},
    };
    const std::string not_recognised = ending(
        {"check that the card is inserted the right way round and is a card this module supports (pkcs11-tool -L "
         "lists what it sees); ask the card's issuer which module it needs"},
        "token not recognized: PKCS#11 module \"opensc-pkcs11.so\" does not know the card in reader \"Virtual PCD "
        "00 00\"");
    const std::string removed = ending({"put the card back in its reader and run signprobe again"},
                                       "the card of token \"card\" went away while the store was read: its "
                                       "certificates were not seen");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenFolder folder;
        Token token = folder.add_token("card");
        add_certificate(token, "Card", {0x01}, make_self_signed_certificate(RsaKey::generate()));
        std::filesystem::path opensc = folder.path() / "opensc-pkcs11.so";
        std::filesystem::create_symlink(fault_module_path(), opensc);
        FaultModule faults(folder, c.faults);
        EnvOverrides env =
            env_overrides(faults.env(), {{"SIGNPROBE_MODULE", opensc.string()}, {"SIGNPROBE_PIN", std::nullopt}});
        RunResult r = run_process({SIGNPROBE_BINARY}, env);
        std::string told = filled(c.told, {{"%T: ", "signprobe: PKCS#11 module opensc-pkcs11.so: token \"card\": "}});
        expect_explained_empty_store(r, told + kHeader + "  PKCS#11 module " + opensc.string() + c.explained +
                                            (std::string(c.reason) == "card_removed" ? removed : not_recognised));
        nlohmann::json doc = expect_json_reason({SIGNPROBE_BINARY}, env, c.reason, 1, true);
        // The store's facts say it too: the token went, the reader holds a card no driver knows.
        if (std::string(c.reason) == "card_removed") {
            EXPECT_EQ(doc["store"]["tokens"][0]["removed"], nlohmann::json({{"answer", nullptr}}));
        } else {
            EXPECT_EQ(doc["store"]["modules"][0]["unrecognised_cards"], nlohmann::json({"Virtual PCD 00 00"}));
        }
    }
}

// Modules that see nothing because a service they reach is not there:
// OpenSC without pcscd (its socket where PCSCLITE_CSOCK_NAME puts it, for
// the test), p11-kit's client and a p11-kit remote module whose server is
// gone. The empty store names the place nothing answers at, and the verdict
// what to start.
TEST(EmptyStore, AServiceTheModuleReachesIsNotRunning) {
    TempFolder gone("gone");
    std::string socket = (gone.path() / "pcscd.comm").string();
    EnvOverrides card_env = {{"SIGNPROBE_MODULE", SIGNPROBE_TEST_OPENSC_MODULE},
                             {"PCSCLITE_CSOCK_NAME", socket},
                             {"SIGNPROBE_NSSDB", ""},
                             {"SIGNPROBE_PIN", std::nullopt}};
    RunResult card = run_process({SIGNPROBE_BINARY}, card_env);
    expect_explained_empty_store(
        card,
        kHeader + "  PKCS#11 module " + SIGNPROBE_TEST_OPENSC_MODULE +
            ": 0 slots, 0 tokens (pcscd is not running: nothing answers at " + socket +
            ", and OpenSC reaches the card readers through it)\n" +
            ending({"start pcscd (systemctl start pcscd.socket), then run signprobe again"},
                   "pcscd is not running (nothing answers at \"" + socket + "\"), so OpenSC sees no card reader"));
    expect_json_reason({SIGNPROBE_BINARY}, card_env, "pcscd_not_running", 1, false);

    std::string address = "unix:path=" + (gone.path() / "server").string();
    auto server_gone = [&](const std::string& module) {
        return ending({"start the p11-kit server that exports the token at " + address +
                       " (p11-kit server), or point the module at one that runs"},
                      "the p11-kit server at " + address + " is not running, so PKCS#11 module \"" + module +
                          "\" reaches no token");
    };
    EnvOverrides client_env = {{"SIGNPROBE_MODULE", p11kit_client_module_path()},
                               {"P11_KIT_SERVER_ADDRESS", address},
                               {"SIGNPROBE_NSSDB", ""},
                               {"SIGNPROBE_PIN", std::nullopt}};
    RunResult client = run_process({SIGNPROBE_BINARY}, client_env);
    expect_explained_empty_store(client, kHeader + "  PKCS#11 module " + p11kit_client_module_path() +
                                             ": 0 slots, 0 tokens (nothing answers at " + address +
                                             ": its p11-kit server is not running)\n" +
                                             server_gone(p11kit_client_module_path()));
    nlohmann::json doc = expect_json_reason({SIGNPROBE_BINARY}, client_env, "remote_unreachable", 1, false);
    EXPECT_EQ(doc["store"]["modules"][0]["remote"], nlohmann::json({{"address", address}, {"answers", false}}));

    ModuleConfig config;
    config.add_module("far-token", {"remote: " + address});
    EnvOverrides configured_env = {{"SIGNPROBE_MODULE", std::nullopt},
                                   {"P11_KIT_SERVER_ADDRESS", std::nullopt},
                                   {"SIGNPROBE_NSSDB", ""},
                                   {"SIGNPROBE_PIN", std::nullopt}};
    RunResult configured = run_process(config.isolated({SIGNPROBE_BINARY}), configured_env);
    expect_explained_empty_store(configured,
                                 kHeader + "  PKCS#11 module far-token: 0 slots, 0 tokens (nothing answers at " +
                                     address + ": its p11-kit server is not running)\n" + server_gone("far-token"));
    expect_json_reason(config.isolated({SIGNPROBE_BINARY}), configured_env, "remote_unreachable", 1, false);
}

}  // namespace
