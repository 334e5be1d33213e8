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
        {{"--list", "--metrics-file"}, {}, usage_error("option \"--metrics-file\" needs a value: --metrics-file PATH")},
        {{"--metrics-file="}, {}, "signprobe: --metrics-file takes the path of the file to write, not an empty one\n"},
        {{"--metrics=1"}, {}, usage_error("option \"--metrics\" takes no value")},
        {{"--metrics", "--json"},
         {},
         "signprobe: --metrics and --json both write on standard output: give the metrics a file with "
         "--metrics-file PATH\n"},
        {{"--call-timeout=1m"}, {}, "signprobe: --call-timeout" + timeout_range + "\"1m\"\n"},
        {{}, {{"SIGNPROBE_CALL_TIMEOUT", "-5"}}, "signprobe: SIGNPROBE_CALL_TIMEOUT" + timeout_range + "\"-5\"\n"},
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
        {"--call-timeout",
         {"--call-timeout=60", choose_alpha},
         {{"SIGNPROBE_CALL_TIMEOUT", "soon"}},
         {{"SIGNPROBE_CALL_TIMEOUT", "60"}, {"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}},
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

// The ends of a report whose listing may come in either order: SoftHSM2
// orders a token's objects by their address in each process.
std::string either(const std::string& out, const std::string& first, const std::string& second) {
    return out.rfind(second, 0) == 0 ? second + first : first + second;
}

constexpr long long kMarch2020 = 1583020800;

// One token, two certificates with their keys: one long expired.
struct ListedToken {
    TokenFolder folder;
    Token token = folder.add_token("lister", "12345678", kPin);
    Bytes old_der;
    Bytes new_der;

    ListedToken() {
        RsaKey old_key = token.add_rsa_key_pair({0x01});
        // Filled member by member, as GCC 12 asks (health_run_test.cpp).
        CertificateTraits expired;
        expired.not_before = kMarch2020 - 86400;
        expired.not_after = kMarch2020;
        NameFields old_name;
        old_name.common_name = "Old";
        old_der = make_certificate(old_key.pkey(), old_name, old_key.pkey(), old_name, expired);
        add_certificate(token, "Old", {0x01}, old_der);
        RsaKey new_key = token.add_rsa_key_pair({0x02});
        new_der = make_self_signed_certificate(new_key, {.common_name = "New"});
        add_certificate(token, "New", {0x02}, new_der);
    }
    std::string old_block() const { return block("Old", old_der.size(), key_lines(token, {0x01}, 1)); }
    std::string new_block() const { return block("New", new_der.size(), key_lines(token, {0x02}, 1)); }
    std::string old_lines() const {
        return err_lines({expired("Old", "2020-03-01", kSelfSigner).line, unchained("Old").line});
    }
    std::string new_lines() const { return err_lines({unchained("New").line}); }
};

const std::string kListedTwo = "verdict: 2 certificates listed, 2 with findings; nothing signed (--list)";

// --list: the listing, each certificate's health, the banner; no login, no
// signature, whatever PIN there is to take.
TEST(Options, ListShowsTheStoreAndItsHealthWithoutLoginOrSignature) {
    ListedToken t;
    for (const char* pin : {kPin, static_cast<const char*>(nullptr)}) {
        EnvOverrides env = {{"SIGNPROBE_PIN", pin != nullptr ? std::optional<std::string>(pin) : std::nullopt}};
        RunResult r = run_with(t.folder.env(), {"--list"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        bool old_first = r.out.rfind(t.old_block(), 0) == 0;
        EXPECT_EQ(r.out, either(r.out, t.old_block(), t.new_block()) + kBanner);
        EXPECT_EQ(r.err, (old_first ? t.old_lines() + t.new_lines() : t.new_lines() + t.old_lines()) +
                             err_lines({kListedTwo}));

        RunResult traced = run_with(t.folder.env(), {"--list", "--trace"}, env);
        EXPECT_EQ(traced.exit_code, 0) << traced.describe();
        EXPECT_NE(traced.err.find(": C_GetAttributeValue("), std::string::npos);
        for (const char* call : {": C_Login(", ": C_SignInit(", ": C_Sign(", ": C_Logout("}) {
            EXPECT_EQ(traced.err.find(call), std::string::npos) << call;
        }
    }
    // With --json: a document of the schema, every certificate and no test.
    RunResult document = run_with(t.folder.env(), {"--list", "--json"}, {});
    EXPECT_EQ(document.exit_code, 0) << document.describe();
    RunResult valid = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, EnvOverrides{}, document.out);
    EXPECT_EQ(valid.exit_code, 0) << valid.describe();
    EXPECT_NE(document.out.find("\"tests\": []"), std::string::npos) << document.out;
    EXPECT_NE(document.out.find("\"words\": \"2 certificates listed, 2 with findings; nothing signed (--list)\""),
              std::string::npos)
        << document.out;

    // A PIN at a terminal is not asked for.
    ProcessOptions o;
    o.env = env_overrides(t.folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    o.use_pty = true;
    RunResult at_terminal = run_process({SIGNPROBE_BINARY, "--list"}, o);
    EXPECT_EQ(at_terminal.exit_code, 0) << at_terminal.describe();
    EXPECT_EQ(at_terminal.terminal, "");

    // An empty store lists nothing: nothing to check.
    TokenFolder empty;
    empty.add_token("empty", "12345678", kPin);
    RunResult none = run_with(empty.env(), {"--list", "--quiet"}, {});
    EXPECT_EQ(none.exit_code, 1) << none.describe();
    EXPECT_EQ(none.out, kBanner);
    EXPECT_EQ(none.err,
              err_lines({"verdict: nothing listed: the store holds no certificate; nothing signed (--list)"}));
}

// --quiet: the verdict and the errors, no notes (health lines, what to do
// next, arguments ignored, what an empty store looked at).
TEST(Options, QuietLeavesTheVerdictAndTheErrors) {
    ListedToken t;
    TwoTokens two;
    struct Case {
        const char* what;
        const TokenFolder& folder;
        std::vector<std::string> args;
        EnvOverrides env;
        int status;
        std::string err;
    } cases[] = {
        {"a signature",
         two.folder,
         {"--quiet", "--token=pkcs11:token=alpha"},
         {},
         0,
         err_lines({"verdict: " + Tested("Alpha", "alpha").signed_words()})},
        {"a bare argument",
         two.folder,
         {"--quiet", "1234", "--token=pkcs11:token=alpha"},
         {},
         0,
         err_lines({"verdict: " + Tested("Alpha", "alpha").signed_words()})},
        {"no PIN",
         two.folder,
         {"--quiet", "--token=pkcs11:token=beta"},
         {{"SIGNPROBE_PIN", std::nullopt}},
         1,
         err_lines({"verdict: " + Tested("Beta", "beta").not_signed_words(kNoPinNoTerminal)})},
        {"a listing", t.folder, {"--list", "--quiet"}, {}, 0, err_lines({kListedTwo})},
        {"a module that cannot be loaded",
         two.folder,
         {"--quiet", "--module=/nonexistent/x.so"},
         {},
         1,
         "signprobe: PKCS#11 module /nonexistent/x.so: cannot be loaded: couldn't load module: /nonexistent/x.so: "
         "/nonexistent/x.so: cannot open shared object file: No such file or directory\n" +
             store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794))},
    };
    for (const Case& c : cases) {
        RunResult r = run_with(c.folder.env(), c.args, c.env);
        EXPECT_EQ(r.exit_code, c.status) << c.what << r.describe();
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// --pin-stdin: the first line of standard input, over SIGNPROBE_PIN; read
// at the PIN step only, and nothing past its line; at a terminal, asked for
// without echo.
TEST(Options, PinFromStandardInput) {
    TwoTokens t;
    const std::string alpha = Tested("Alpha", "alpha").signed_ok();
    // The shell reads what signprobe left of standard input.
    auto piped = [&](const std::vector<std::string>& args, const std::string& input, EnvOverrides env) {
        std::string command = "\"$0\"";
        for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", command + "; echo \"status $?\"; cat", SIGNPROBE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        if (env.find("SIGNPROBE_PIN") == env.end()) env["SIGNPROBE_PIN"] = std::nullopt;
        return run_process(argv, env_overrides(t.folder.env(), env), input);
    };
    RunResult reference = run_with(t.folder.env(), {"--token=pkcs11:token=alpha"}, {});
    const std::string alpha_choice = "--token=pkcs11:token=alpha";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        EnvOverrides env;
        std::string left;  // what the shell's cat found after the run
        bool signs;
        std::string err;
    } cases[] = {
        {"a line", {"--pin-stdin", alpha_choice}, "4321\nnext\n", {}, "next\n", true, alpha},
        {"over SIGNPROBE_PIN", {"--pin-stdin", alpha_choice}, "4321\n", {{"SIGNPROBE_PIN", "9999"}}, "", true, alpha},
        {"a line ended by CR LF", {"--pin-stdin", alpha_choice}, "4321\r\nnext\n", {}, "next\n", true, alpha},
        {"the last line, without its end", {"--pin-stdin", alpha_choice}, "4321", {}, "", true, alpha},
        {"not read without the option",
         {alpha_choice},
         "4321\n",
         {},
         "4321\n",
         false,
         Tested("Alpha", "alpha").not_signed(kNoPinNoTerminal, {kPipedPinNext})},
        {"not read by --list",
         {"--list", "--pin-stdin", alpha_choice},
         "4321\n",
         {},
         "4321\n",
         false,
         err_lines(
             {unchained("Alpha").line, "verdict: 1 certificate listed, 1 with findings; nothing signed (--list)"})},
        {"an empty line",
         {"--pin-stdin", alpha_choice},
         "\n4321\n",
         {},
         "4321\n",
         false,
         Tested("Alpha", "alpha")
             .not_signed("no PIN given (the first line of standard input is empty, or there is none)")},
        {"no line",
         {"--pin-stdin", alpha_choice},
         "",
         {},
         "",
         false,
         Tested("Alpha", "alpha")
             .not_signed("no PIN given (the first line of standard input is empty, or there is none)")},
        {"a NUL inside",
         {"--pin-stdin", alpha_choice},
         std::string("43\0"
                     "21\n",
                     5),
         {},
         "",
         false,
         "signprobe: the PIN on standard input has a NUL character in it: it is not presented\n" +
             Tested("Alpha", "alpha").not_signed("the PIN was not tried: it is not a PIN the token takes")},
    };
    for (const Case& c : cases) {
        RunResult r = piped(c.args, c.input, c.env);
        std::string status = c.signs                                       ? "status 0\n"
                             : c.what == std::string("not read by --list") ? "status 0\n"
                                                                           : "status 1\n";
        ASSERT_GE(r.out.size(), status.size() + c.left.size()) << c.what << r.describe();
        EXPECT_EQ(r.out.substr(r.out.size() - status.size() - c.left.size()), status + c.left) << c.what;
        if (c.signs) {
            EXPECT_EQ(r.out, reference.out + status + c.left) << c.what;
        }
        EXPECT_EQ(r.err, c.err) << c.what;
    }

    // --all on two tokens: the one line serves both.
    RunResult all = piped({"--pin-stdin", "--all"}, "4321\n", {});
    EXPECT_EQ(all.out.substr(all.out.size() - 9), "status 0\n") << all.describe();
    EXPECT_NE(all.err.find("verdict: " + Tested("Alpha", "alpha").signed_words() + "\n"), std::string::npos);
    EXPECT_NE(all.err.find("verdict: " + Tested("Beta", "beta").signed_words() + "\n"), std::string::npos);

    // At a terminal: asked for there, as without the option, never echoed.
    ProcessOptions o;
    o.env = env_overrides(t.folder.env(), {{"SIGNPROBE_PIN", "9999"}, {"SIGNPROBE_TOKEN", "pkcs11:token=alpha"}});
    o.use_pty = true;
    o.pty_input = "4321\n";
    o.pty_input_after = ": ";
    RunResult typed = run_process({SIGNPROBE_BINARY, "--pin-stdin"}, o);
    EXPECT_EQ(typed.exit_code, 0) << typed.describe();
    EXPECT_EQ(typed.terminal, "PIN for \"alpha\": \r\n");
    ASSERT_TRUE(typed.echo_at_input.has_value());
    EXPECT_FALSE(*typed.echo_at_input);
    EXPECT_EQ(typed.out, reference.out);
    EXPECT_EQ(typed.err, alpha);
}

}  // namespace
