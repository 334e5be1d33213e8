// Runs through the project's fault module: a token module whose answers
// break the rules, each case choosing its misbehaviour. Every run must give
// a whole report with clear lines on standard error, never a crash, an
// over-read or a hang.
#include <gtest/gtest.h>

#include "report_text.h"
#include "support/ec_keys.h"
#include "support/fault_module.h"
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
    EXPECT_EQ(wrapped.err, "");
    EXPECT_EQ(wrapped.exit_code, 0);
}

TEST(FaultModule, ConfigurationMistakeStopsTheModuleWithItsLine) {
    TokenFolder folder;
    folder.add_token("plain");
    for (const char* line : {"no-such-fault", "delay seconds=3", "attribute-invalid type=CKA_NOTHING"}) {
        FaultModule faults(folder, {line});
        RunResult r = run_faults(faults);
        EXPECT_NE(r.err.find("signprobe fault module: " + faults.config_path().string() + ":2: "),
                  std::string::npos)
            << line << "\n" << r.describe();
        EXPECT_EQ(r.exit_code, 1);
    }
}

// What a module may get wrong about an EC key: a signature longer than the
// buffer it was given is refused, and a key whose curve cannot be read (or
// whose length overstates it) signs by the certificate's curve, nothing read
// past what the module filled.
TEST(FaultModule, EcdsaAnswersAreBounded) {
    constexpr int kBadSignature = -2146893818;  // NTE_BAD_SIGNATURE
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
    EXPECT_EQ(overstated.exit_code, 1);

    for (const char* fault : {"attribute-invalid type=CKA_EC_PARAMS", "attribute-length-overstated type=CKA_EC_PARAMS"}) {
        SCOPED_TRACE(fault);
        RunResult r = run_faults(FaultModule(folder, {fault}), pin);
        Bytes dumped = dumped_signature(r.out);
        EXPECT_EQ(dumped.size(), 96u);
        EXPECT_TRUE(verify_sha1_ecdsa_signature(der, "abc", dumped));
        EXPECT_EQ(r.out, head + signature_lines(dumped) + kBanner);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
}

}  // namespace
