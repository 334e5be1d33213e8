// An empty store explains itself: standard error says what the store looked
// at (each module with its slots and tokens, the modules left out and why,
// the tokens whose objects could not be read), while the report on standard
// output stays the two lines of an empty store.
#include <gtest/gtest.h>

#include <functional>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/p11kit_config.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

const std::string kEmptyReport = kSelect + "no certificate in the store: nothing to sign with\n";
const std::string kHeader = "signprobe: no certificate in the store; what it looked at:\n";

void expect_empty_store(const RunResult& r, const std::string& err) {
    EXPECT_EQ(r.out, kEmptyReport);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_code, 1);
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
         "    token \"empty\": 0 objects, no X.509 certificate\n"},
        // Before the login SoftHSM2 shows the public half only.
        {"a token with a key pair and no certificate",
         [](TokenFolder& folder) { folder.add_token("keys only").add_rsa_key_pair({0x01}); },
         ": 2 slots, 1 token, 1 not initialised\n"
         "    token \"keys only\": 1 object, no X.509 certificate\n"},
        // A label is the module's text: it must not steer the terminal.
        {"a label with control characters",
         [](TokenFolder& folder) { folder.add_token("a\x1b[2Jb\x7f"); },
         ": 2 slots, 1 token, 1 not initialised\n"
         "    token \"a\uFFFD[2Jb\uFFFD\": 0 objects, no X.509 certificate\n"},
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
    std::string first = "    token \"first\": 0 objects, no X.509 certificate\n";
    std::string second = "    token \"second\": 1 object, no X.509 certificate\n";
    bool first_first = slots.out.find("token label        : first") < slots.out.find("token label        : second");
    expect_empty_store(run(folder), kHeader + "  PKCS#11 module " + softhsm_module_path() +
                                        ": 3 slots, 2 tokens, 1 not initialised\n" +
                                        (first_first ? first + second : second + first));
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
                   "    token \"card\": 1 object, 1 of them could not be read, no X.509 certificate\n"},
        {"fail function=C_GetSlotList rv=CKR_DEVICE_ERROR",
         "signprobe: PKCS#11 module @FILE@: C_GetSlotList failed: An error occurred on the device (0x30); the module "
         "is skipped\n" +
             kHeader + "  PKCS#11 module @MODULE@: the slot list could not be read: An error occurred on the device\n"},
        {"fail function=C_GetTokenInfo rv=CKR_DEVICE_ERROR",
         kHeader + "  PKCS#11 module @MODULE@: 2 slots, 0 tokens, 2 whose information could not be read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TokenFolder folder;
        Token token = folder.add_token("card");
        RsaKey key = RsaKey::generate();
        add_certificate(token, "Card", {0x01}, make_self_signed_certificate(key, {.common_name = "Card"}));
        FaultModule faults(folder, {c.fault});
        RunResult r = run_process({SIGNPROBE_BINARY}, env_overrides(faults.env(), {{"SIGNPROBE_PIN", std::nullopt}}));
        std::string err = c.err;
        for (auto [from, to] : {std::pair{std::string("@MODULE@"), fault_module_path()},
                                std::pair{std::string("@FILE@"), fault_module_file_name()}}) {
            for (std::size_t at = err.find(from); at != std::string::npos; at = err.find(from, at + to.size())) {
                err.replace(at, from.size(), to);
            }
        }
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
    std::string broken = "PKCS#11 module broken: cannot be initialised: An error occurred on the device\n";
    std::string database = "NSS database " + no_database + ": cannot be opened: no such folder\n";
    expect_empty_store(r, "signprobe: " + broken + "signprobe: " + database + kHeader +
                              "  PKCS#11 module softhsm (libsofthsm2.so): 2 slots, 1 token, 1 not initialised\n"
                              "    token \"empty\": 0 objects, no X.509 certificate\n"
                              "  " + broken +
                              "  PKCS#11 module trust: left out, a trust-policy module (the system's anchors)\n"
                              "  " + database);
}

}  // namespace
