// Runs that always end with an answer, through the fault module: one token
// reached under two slots is logged into once, two tokens with one label
// are told apart, and a run that cannot finish (a module's exit(), no
// memory, a call that does not return) still ends with its line, its
// verdict, status 1 and, with --json, a document that says it did not
// finish.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/files.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"
#include "support/terminal_job.h"

namespace {

using namespace sptest;
using namespace report;

// A SoftHSM2 token's report as the fault module passes it on: only the
// module's file name differs.
std::string through(std::string report) {
    const std::string from = "(libsofthsm2.so)";
    const std::string to = "(" + fault_module_file_name() + ")";
    for (std::size_t at = report.find(from); at != std::string::npos; at = report.find(from, at + to.size())) {
        report.replace(at, from.size(), to);
    }
    return report;
}

// "C_Login 2" lines of count-calls: the logins the module saw.
int calls_counted(const std::filesystem::path& counts, const std::string& function) {
    std::ifstream in(counts);
    std::string name;
    int count = 0;
    while (in >> name >> count) {
        if (name == function) return count;
    }
    return 0;
}

// One token, "alpha", with one certificate and its key.
struct OneToken {
    TokenFolder folder;
    Token token;
    RsaKey key;
    Bytes der;
    std::filesystem::path counts;

    OneToken() : token(folder.add_token("alpha", "0123", "1111")), key(token.add_rsa_key_pair({0x01})) {
        der = make_self_signed_certificate(key, {.common_name = "alpha cert"});
        add_certificate(token, "alpha cert", {0x01}, der);
        counts = folder.path() / "calls.txt";
    }

    RunResult run(const std::vector<std::string>& faults, const std::vector<std::string>& args,
                  const std::optional<std::string>& pin, ProcessOptions o = {}) const {
        std::vector<std::string> lines = {"count-calls file=" + counts.string()};
        lines.insert(lines.end(), faults.begin(), faults.end());
        EnvOverrides more = o.env;
        more["SIGNPROBE_PIN"] = pin;
        o.env = env_overrides(FaultModule(folder, lines).env(), more);
        std::vector<std::string> argv = {SIGNPROBE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, o);
    }
    int logins() const { return calls_counted(counts, "C_Login"); }
};

// ---- One token is one token -------------------------------------------------

// A module that lists the token again under a second slot: the listing shows
// its certificate under each, and --all tests both, but the token is logged
// into once, whatever the PIN: a wrong SIGNPROBE_PIN spends one try, not two.
TEST(OneToken, UnderTwoSlotsItsPinIsPresentedOnce) {
    OneToken t;
    Tested alpha("alpha cert", "alpha");
    std::string lines = key_lines(t.token, {0x01}, 1);
    std::string listing = through(block("alpha cert", t.der.size(), lines) + block("alpha cert", t.der.size(), lines));
    std::string next =
        "\nselect the next cert: alpha cert\n" + through(first("alpha cert", lines, 1)).substr(kSelect.size());
    Bytes reference = openssl_cli_sign_sha1(t.key.write_private_key_pem(t.folder.path()), "abc");

    RunResult right = t.run({"slot-alias"}, {"--all"}, "1111");
    EXPECT_EQ(right.out, listing + through(first("alpha cert", lines, 1)) + kAcquire + pin_lines(1) + kHashAndSign +
                             signature_lines(reference) + next + kAcquire + kHashAndSign + signature_lines(reference) +
                             kBanner);
    // One chain: its finding is said once, before the first verdict.
    EXPECT_EQ(right.err, alpha.signed_ok() + err_lines({"verdict: " + alpha.signed_words()}) + several_verdict(2, {}));
    EXPECT_EQ(right.exit_code, 0) << right.describe();
    EXPECT_EQ(t.logins(), 1);

    RunResult wrong = t.run({"slot-alias"}, {"--all"}, "9999");
    EXPECT_EQ(wrong.out, listing + through(first("alpha cert", lines, 1)) + kAcquire + pin_lines(1) +
                             "error with CryptSetProvParam...Last error : " + std::to_string(kWrongPin) + kHashAndSign +
                             signing_failure(kNotAuthenticated) + next + kAcquire + kHashAndSign +
                             signing_failure(kNotAuthenticated) + kBanner);
    EXPECT_EQ(wrong.err, alpha.wrong_pin_end("wrong PIN, few tries left", kFewTries) +
                             err_lines({"verdict: " + alpha.not_signed_words(kRefusedEarlier)}) +
                             several_verdict(2, {alpha.title(), alpha.title()}));
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(t.logins(), 1);

    // Without a serial number the token information could be another card
    // of the model's: the slots' view of it (the same description) makes
    // it the same token.
    OneToken fresh;
    RunResult no_serial = fresh.run({"slot-alias", "token-text field=serial text="}, {"--all"}, "9999");
    EXPECT_EQ(no_serial.err, wrong.err);
    EXPECT_EQ(no_serial.exit_code, 1);
    EXPECT_EQ(fresh.logins(), 1);
}

// Two tokens with one label are two tokens: each is asked for its own PIN,
// and the prompt and the verdict tell them apart by their serial numbers.
TEST(OneToken, TwoLookAlikeTokensAreToldApart) {
    TokenFolder folder;
    Token one = folder.add_token("alpha", "12345678", "1111");
    Token two = folder.add_token("alpha", "12345678", "2222");
    RsaKey key_one = one.add_rsa_key_pair({0x01});
    RsaKey key_two = two.add_rsa_key_pair({0x02});
    add_certificate(one, "first", {0x01}, make_self_signed_certificate(key_one, {.common_name = "first"}));
    add_certificate(two, "second", {0x02}, make_self_signed_certificate(key_two, {.common_name = "second"}));
    std::filesystem::path counts = folder.path() / "calls.txt";
    ProcessOptions o;
    o.env = env_overrides(FaultModule(folder, {"count-calls file=" + counts.string()}).env(),
                          {{"SIGNPROBE_PIN", std::nullopt}});
    o.use_pty = true;
    o.pty_input_after = ": ";
    // The order of the prompts is the store's order of the tokens.
    RunResult listing =
        run_process({SIGNPROBE_BINARY, "--all"}, env_overrides(FaultModule(folder, {}).env(), {{"SIGNPROBE_PIN", ""}}));
    bool one_first = listing.out.find("Nom du certificat : first") < listing.out.find("Nom du certificat : second");
    o.pty_input = one_first ? "1111\n" : "2222\n";
    o.pty_further_inputs = {one_first ? "2222\n" : "1111\n"};
    RunResult r = run_process({SIGNPROBE_BINARY, "--all"}, o);
    std::string prompt_one = "PIN for \"alpha\" (serial " + one.serial() + "): \r\n";
    std::string prompt_two = "PIN for \"alpha\" (serial " + two.serial() + "): \r\n";
    EXPECT_EQ(r.terminal, one_first ? prompt_one + prompt_two : prompt_two + prompt_one);
    // The title quotes the label alone; the serial follows it.
    auto verdict = [](const std::string& name, const Token& token) {
        std::string lines = Tested(name, "alpha").signed_ok();
        std::string label = "on token \"alpha\"";
        return lines.replace(lines.find(label), label.size(), label + " (serial " + token.serial() + ")");
    };
    std::string verdict_one = verdict("first", one);
    std::string verdict_two = verdict("second", two);
    EXPECT_EQ(r.err, (one_first ? verdict_one + verdict_two : verdict_two + verdict_one) + several_verdict(2, {}));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(calls_counted(counts, "C_Login"), 2);
}

// ---- Runs that cannot finish -----------------------------------------------

// The document's validity against the schema, in the validator's words.
std::string schema_errors(const std::string& document) {
    RunResult r = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, {}, document);
    if (r.exited && r.exit_code == 0) return "";
    return r.out.empty() ? r.describe() : r.out;
}

// How far the run got when it ended: still opening the store, inside its
// one test, or past its signature.
enum class Reached { store, test, signature };

struct EndCase {
    std::string name;
    std::vector<std::string> faults;
    EnvOverrides env;
    std::string line;    // its line on standard error, after "signprobe: "
    std::string words;   // the verdict's, after "not finished: "
    const char* reason;  // the verdict's in the document
    Reached reached = Reached::store;
};

std::string fault_module() { return fault_module_file_name(); }

std::vector<EndCase> end_cases() {
    std::vector<EndCase> cases;
    // exit() in each call the run makes, from the first to the last.
    for (const char* function : {"C_Initialize", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession",
                                 "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue",
                                 "C_Login", "C_SignInit", "C_Sign", "C_CloseSession", "C_Finalize"}) {
        std::string module = "PKCS#11 module " + fault_module();
        std::string f = function;
        Reached reached = f == "C_CloseSession" || f == "C_Finalize"             ? Reached::signature
                          : f == "C_Login" || f == "C_SignInit" || f == "C_Sign" ? Reached::test
                                                                                 : Reached::store;
        cases.push_back({"exit in " + f,
                         {"exit status=0 function=" + f},
                         {},
                         module + ": exited inside " + f + "; the run ends",
                         module + " exited inside " + f,
                         "module_exit",
                         reached});
    }
    // A call that does not return: its own limit, then the run's.
    std::string sign_init = "C_SignInit of " + fault_module();
    cases.push_back({"C_SignInit blocks past the call's limit",
                     {"delay function=C_SignInit ms=600000"},
                     {{"SIGNPROBE_CALL_TIMEOUT", "1"}},
                     sign_init + " did not return in 1 s; the run ends",
                     sign_init + " did not return in 1 s",
                     "timeout",
                     Reached::test});
    std::string login = "C_Login of " + fault_module();
    cases.push_back({"C_Login blocks past the run's limit",
                     {"delay function=C_Login ms=600000"},
                     {{"SIGNPROBE_TIMEOUT", "1"}, {"SIGNPROBE_CALL_TIMEOUT", "0"}},
                     login + " did not return before the run's time limit of 1 s; the run ends",
                     login + " did not return before the run's time limit of 1 s",
                     "timeout",
                     Reached::test});
    std::string finalize = "C_Finalize of " + fault_module();
    cases.push_back({"C_Finalize blocks past the call's limit",
                     {"delay function=C_Finalize ms=600000"},
                     {{"SIGNPROBE_CALL_TIMEOUT", "1"}},
                     finalize + " did not return in 1 s; the run ends",
                     finalize + " did not return in 1 s",
                     "timeout",
                     Reached::signature});
#if !defined(__SANITIZE_ADDRESS__)
    // No memory left after a call of the listing, then of the signature. A
    // sanitizer's allocator ends the process itself when it has none.
    cases.push_back({"no memory after C_GetAttributeValue",
                     {"exhaust-memory function=C_GetAttributeValue"},
                     {},
                     "out of memory while opening the store; the run ends",
                     "out of memory while opening the store",
                     "out_of_memory"});
    cases.push_back({"no memory after C_Sign",
                     {"exhaust-memory function=C_Sign"},
                     {},
                     "out of memory while testing the first certificate; the run ends",
                     "out of memory while testing the first certificate",
                     "out_of_memory",
                     Reached::test});
#endif
    return cases;
}

// Whatever ends it, the run answers: its line, the verdict of what it
// finished, its own verdict that it did not finish, status 1, and with
// --json a document that validates and says so. The report written before
// the end stays.
TEST(RunThatCannotFinish, EndsWithItsLineTheVerdictAndTheDocument) {
    OneToken t;
    Tested alpha("alpha cert", "alpha");
    for (const EndCase& c : end_cases()) {
        SCOPED_TRACE(c.name);
        ProcessOptions o;
        o.env = c.env;
        o.timeout = std::chrono::seconds(30);
        RunResult r = t.run(c.faults, {"--json"}, "1111", o);
        // Out of memory, the answer lets go of what the run noted; else a
        // test that came to its end keeps its verdict.
        bool no_memory = c.reason == std::string("out_of_memory");
        std::string before = c.reached == Reached::signature && !no_memory ? alpha.signed_ok() : "";
        EXPECT_EQ(r.err,
                  "signprobe: " + c.line + "\n" + before + "signprobe: verdict: not finished: " + c.words + "\n");
        EXPECT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(schema_errors(r.out), "") << r.out;
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["complete"], false);
        EXPECT_EQ(doc["verdict"]["reason"], c.reason);
        EXPECT_EQ(doc["verdict"]["words"], "not finished: " + c.words);
        EXPECT_EQ(doc["verdict"]["all_signed"], false);
        EXPECT_EQ(doc["status"], 1);
        EXPECT_EQ(doc["tests"].size(), no_memory || c.reached == Reached::store ? 0u : 1u);
        EXPECT_EQ(doc["certificates"].size(), no_memory || c.reached == Reached::store ? 0u : 1u);
    }
}

// With --metrics the unfinished run's text says it failed, so that a
// watched machine's file does not keep the last run's answer.
TEST(RunThatCannotFinish, ItsMetricsSayTheRunFailed) {
    OneToken t;
    RunResult r = t.run({"exit function=C_Sign"}, {"--metrics"}, "1111");
    std::string module = "PKCS#11 module " + fault_module();
    EXPECT_EQ(r.err, "signprobe: " + module +
                         ": exited inside C_Sign; the run ends\nsignprobe: verdict: not finished: " + module +
                         " exited inside C_Sign\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\nsignprobe_run_success 0\n"), std::string::npos) << r.out;
}

// Ctrl-C is the user's own end of the run: no document, the signal's own
// end, though the watchdog waits on the same call.
TEST(RunThatCannotFinish, CtrlCEndsItWithoutADocument) {
    OneToken t;
    FaultModule faults(t.folder, {"delay function=C_SignInit ms=600000 say=signing"});
    TerminalJobOptions o;
    o.env = env_overrides(faults.env(), {{"SIGNPROBE_PIN", "1111"}, {"SIGNPROBE_CALL_TIMEOUT", "60"}});
    TerminalJob job({SIGNPROBE_BINARY, "--json"}, o);
    job.wait_for_err("signing\n");
    job.send(SIGINT);
    JobState end = job.wait();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGINT);
    EXPECT_EQ(job.out(), "");
}

// A run whose time is up while it waits on its user (at the prompt) ends
// at its next call, with the same answer; the prompt gave the echo back.
TEST(RunThatCannotFinish, TimeUpAtThePromptEndsAtTheNextCall) {
    OneToken t;
    ProcessOptions o;
    o.env = {{"SIGNPROBE_TIMEOUT", "1"}};
    o.use_pty = true;
    o.pty_input_after = ": ";
    o.pty_input = "1111\n";
    o.before_pty_input = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    RunResult r = t.run({}, {"--json"}, std::nullopt, o);
    std::string words = "the run's time limit of 1 s was reached before C_GetTokenInfo of " + fault_module();
    EXPECT_EQ(r.terminal, "PIN for \"alpha\": \r\n");
    EXPECT_EQ(r.err, "signprobe: " + words + "; the run ends\nsignprobe: verdict: not finished: " + words + "\n");
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(schema_errors(r.out), "") << r.out;
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["verdict"]["reason"], "timeout");
}

#if !defined(__SANITIZE_ADDRESS__)
// Under an address-space limit (ulimit -v) from too small to load the
// program to enough to sign, every run that starts answers: status 0 or 1,
// never a signal, and a document that validates, unfinished only for want
// of memory. Where the limit bites depends on the libraries, so a range is
// walked. A sanitizer's build reserves terabytes and cannot run so.
TEST(RunThatCannotFinish, UnderAnAddressSpaceLimitEveryRunThatStartsAnswers) {
    OneToken t;
    FaultModule faults(t.folder, {});
    ProcessOptions o;
    o.env = env_overrides(faults.env(), {{"SIGNPROBE_PIN", "1111"}});
    int started = 0, unfinished = 0, signed_ok = 0;
    for (int kib = 12000; kib <= 24000; kib += 400) {
        SCOPED_TRACE(kib);
        std::string command = "ulimit -v " + std::to_string(kib) + " && exec \"$0\" --json";
        RunResult r = run_process({"/bin/sh", "-c", command, SIGNPROBE_BINARY}, o);
        ASSERT_TRUE(r.exited) << r.describe();
        // 127: the loader could not map the program's libraries; no run started.
        if (r.exit_code == 127) continue;
        ++started;
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.describe();
        EXPECT_EQ(schema_errors(r.out), "") << r.describe();
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.describe();
        if (doc["complete"] == false) {
            ++unfinished;
            EXPECT_EQ(doc["verdict"]["reason"], "out_of_memory");
            EXPECT_NE(r.err.find("signprobe: out of memory while "), std::string::npos) << r.err;
        }
        if (r.exit_code == 0) ++signed_ok;
    }
    // The walk met the limit where it bites, and where it no longer does.
    EXPECT_GT(started, 0);
    EXPECT_GT(unfinished, 0);
    EXPECT_GT(signed_ok, 0);
}
#endif

}  // namespace
