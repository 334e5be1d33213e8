// The command line on real tokens: each option does what its environment
// twin does and wins over it, and a usage error stops the run before any
// module is loaded (the fault module marks its own loading).
#include <gtest/gtest.h>

#include <filesystem>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/p11kit_config.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

constexpr const char* kPin = "4321";

// Two tokens of one folder, one signing certificate on each.
struct TwoTokens {
    TokenFolder folder;
    Token alpha = folder.add_token("alpha", "12345678", kPin);
    Token beta = folder.add_token("beta", "12345678", kPin);

    TwoTokens() {
        RsaKey a = alpha.add_rsa_key_pair({0x01});
        add_certificate(alpha, "Alpha", {0x01}, make_self_signed_certificate(a, {.common_name = "Alpha"}));
        RsaKey b = beta.add_rsa_key_pair({0x02});
        add_certificate(beta, "Beta", {0x02}, make_self_signed_certificate(b, {.common_name = "Beta"}));
    }
};

RunResult run_with(const std::map<std::string, std::string>& base, const std::vector<std::string>& args,
                   EnvOverrides env) {
    std::vector<std::string> argv = {SIGNPROBE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (env.find("SIGNPROBE_PIN") == env.end()) env["SIGNPROBE_PIN"] = kPin;
    return run_process(argv, env_overrides(base, env));
}

std::string usage_error(const std::string& what) {
    return "signprobe: " + what + " (signprobe -h lists the options)\n";
}

TEST(Options, AUsageErrorStopsBeforeAnyModuleIsLoaded) {
    TwoTokens t;
    std::filesystem::path mark = t.folder.path() / "loaded";
    FaultModule faults(t.folder, {"mark-loaded file=" + mark.string()});

    // The mark works: a run that starts loads the module.
    RunResult plain = run_with(faults.env(), {}, {});
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    ASSERT_TRUE(std::filesystem::exists(mark));
    std::filesystem::remove(mark);

    const std::string timeout_range = " takes a whole number of seconds from 0 (no limit) to 86400, not ";
    struct Case {
        std::vector<std::string> args;
        EnvOverrides env;
        std::string err;
    } cases[] = {
        {{"--list", "--bogus"}, {}, usage_error("unknown option \"--bogus\"")},
        {{"--tokn=pkcs11:token=alpha"}, {}, usage_error("unknown option \"--tokn=...\"")},
        {{"-q"}, {}, usage_error("unknown option \"-q\"")},
        {{"--token"}, {}, usage_error("option \"--token\" needs a value: --token URI")},
        {{"--all", "--module"}, {}, usage_error("option \"--module\" needs a value: --module PATH")},
        {{"--nssdb"}, {}, usage_error("option \"--nssdb\" needs a value: --nssdb DIR")},
        {{"--timeout"}, {}, usage_error("option \"--timeout\" needs a value: --timeout SECONDS")},
        {{"--trace=1"}, {}, usage_error("option \"--trace\" takes no value")},
        {{"--list=yes"}, {}, usage_error("option \"--list\" takes no value")},
        {{"--pin=1234"}, {}, usage_error("option \"--pin-stdin\" takes no value")},
        {{"--t"}, {}, usage_error("option \"--t\" is ambiguous: --timeout, --token, --trace")},
        {{"--timeout=abc"}, {}, "signprobe: --timeout" + timeout_range + "\"abc\"\n"},
        {{"--timeout", "-1"}, {}, "signprobe: --timeout" + timeout_range + "\"-1\"\n"},
        {{"--timeout=86401"}, {}, "signprobe: --timeout" + timeout_range + "\"86401\"\n"},
        {{"--timeout= 5"}, {}, "signprobe: --timeout" + timeout_range + "\" 5\"\n"},
        {{}, {{"SIGNPROBE_TIMEOUT", "5s"}}, "signprobe: SIGNPROBE_TIMEOUT" + timeout_range + "\"5s\"\n"},
        {{}, {{"SIGNPROBE_TIMEOUT", ""}}, "signprobe: SIGNPROBE_TIMEOUT" + timeout_range + "\"\"\n"},
    };
    for (const Case& c : cases) {
        std::string shown = testing::PrintToString(c.args);
        RunResult r = run_with(faults.env(), c.args, c.env);
        EXPECT_EQ(r.exit_code, 2) << shown << r.describe();
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_FALSE(std::filesystem::exists(mark)) << shown;
        std::filesystem::remove(mark);
    }
}

// Each option beside its twin set to something else: the run is the one its
// twin alone makes with the option's value.
TEST(Options, EachOptionWinsOverItsEnvironmentTwin) {
    TwoTokens t;
    // The NSS database is looked at beside p11-kit's modules only.
    ModuleConfig config;
    config.add_module("softhsm", {"module: " + softhsm_module_path()});
    auto through_p11kit = [&](const std::vector<std::string>& args, EnvOverrides env) {
        std::vector<std::string> argv = {SIGNPROBE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        env["SIGNPROBE_PIN"] = kPin;
        env["SIGNPROBE_MODULE"] = std::nullopt;
        return run_process(config.isolated(argv), env_overrides(t.folder.env(), env));
    };
    const std::string alpha = Tested("Alpha", "alpha").signed_ok();
    const std::string beta = Tested("Beta", "beta").signed_ok();
    const std::string choose_alpha = "--token=pkcs11:token=alpha";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        EnvOverrides env;   // the twin, set otherwise
        EnvOverrides twin;  // the twin with the option's value
        std::string err;    // empty: the twin's run says which comes first
        bool p11kit = false;
    } cases[] = {
        {"--token=URI",
         {"--token=pkcs11:token=beta"},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=beta"}},
         beta},
        {"--token URI",
         {"--token", "pkcs11:token=beta"},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=beta"}},
         beta},
        {"the last --token",
         {"--token=pkcs11:token=beta", choose_alpha},
         {},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         alpha},
        {"an abbreviation", {"--tok=pkcs11:token=beta"}, {}, {{"SIGNPROBE_TOKEN", "pkcs11:token=beta"}}, beta},
        {"an empty --token chooses none",
         {"--token="},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=beta"}},
         {{"SIGNPROBE_TOKEN", std::nullopt}},
         ""},
        {"--module",
         {"--module", softhsm_module_path(), choose_alpha},
         {{"SIGNPROBE_MODULE", "/nonexistent/x.so"}},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         alpha},
        {"--nssdb",
         {"--nssdb=/nonexistent/b", choose_alpha},
         {{"SIGNPROBE_NSSDB", "/nonexistent/a"}},
         {{"SIGNPROBE_NSSDB", "/nonexistent/b"}, {"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         "signprobe: NSS database /nonexistent/b: cannot be opened: no such folder\n" + alpha,
         true},
        {"an empty --nssdb adds none",
         {"--nssdb=", choose_alpha},
         {{"SIGNPROBE_NSSDB", "/nonexistent/a"}},
         {{"SIGNPROBE_NSSDB", ""}, {"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         alpha,
         true},
        {"--timeout",
         {"--timeout=300", choose_alpha},
         {{"SIGNPROBE_TIMEOUT", "soon"}},
         {{"SIGNPROBE_TIMEOUT", "300"}, {"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         alpha},
        {"-- ends the options",
         {choose_alpha, "--", "--token=pkcs11:token=beta"},
         {},
         {{"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
         "signprobe: argument 3 ignored: signprobe takes no other argument than its options (the PIN is taken from "
         "SIGNPROBE_PIN or the prompt, never from the command line)\n" +
             alpha},
    };
    for (const Case& c : cases) {
        RunResult r = c.p11kit ? through_p11kit(c.args, c.env) : run_with(t.folder.env(), c.args, c.env);
        RunResult twin = c.p11kit ? through_p11kit({}, c.twin) : run_with(t.folder.env(), {}, c.twin);
        EXPECT_EQ(r.exit_code, 0) << c.what << r.describe();
        EXPECT_EQ(twin.exit_code, 0) << c.what << twin.describe();
        EXPECT_EQ(r.out, twin.out) << c.what;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.what;
        } else {
            EXPECT_EQ(r.err, twin.err) << c.what;
        }
    }
}

// SIGNPROBE_TRACE in its words, and --trace over a twin that says no.
TEST(Options, TraceByOptionOrByEnvironmentWord) {
    TwoTokens t;
    const std::string signed_alpha = Tested("Alpha", "alpha").signed_ok();
    const std::string trace_start = "signprobe: trace: libsofthsm2.so: C_GetFunctionList() = CKR_OK\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> variable;
        bool traces;
        std::string note;  // the line before the run's own
    } cases[] = {
        {{}, "1", true, ""},
        {{}, "yes", true, ""},
        {{}, "TRUE", true, ""},
        {{}, "On", true, ""},
        {{}, "0", false, ""},
        {{}, "", false, ""},
        {{}, "no", false, ""},
        {{}, "off", false, ""},
        {{}, "false", false, ""},
        {{}, std::nullopt, false, ""},
        {{},
         "2",
         false,
         "signprobe: SIGNPROBE_TRACE=\"2\" is not understood (1, yes, true or on trace; 0, no, false, off or empty "
         "do not): no trace\n"},
        {{"--trace"}, "0", true, ""},
        {{"--trace"}, std::nullopt, true, ""},
    };
    for (const Case& c : cases) {
        std::string shown = testing::PrintToString(c.args) + " SIGNPROBE_TRACE=" + c.variable.value_or("(unset)");
        RunResult r = run_with(t.folder.env(), c.args,
                               {{"SIGNPROBE_TRACE", c.variable}, {"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}});
        EXPECT_EQ(r.exit_code, 0) << shown << r.describe();
        if (c.traces) {
            EXPECT_EQ(r.err.substr(0, trace_start.size()), trace_start) << shown;
            EXPECT_EQ(r.err.substr(r.err.size() - signed_alpha.size()), signed_alpha) << shown;
        } else {
            EXPECT_EQ(r.err, c.note + signed_alpha) << shown;
        }
    }
}

}  // namespace
