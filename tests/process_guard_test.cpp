// What the process around the modules keeps safe: the terminal when a signal
// comes at the PIN prompt, the standard descriptors when the caller closed
// them, the PIN's memory against core dumps, the PIN itself when it cannot
// be presented whole, and the module path the user means. Runs on SoftHSM2
// behind the fault module (which counts the calls and can block in one),
// and through p11-kit's remoting.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "report_text.h"
#include "signer_card.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/p11kit_server.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"
#include "support/terminal_job.h"

namespace {

using namespace sptest;
using namespace report;

// A PIN no library or file holds by chance, so that finding it in a core
// means the run left it there.
const std::string kPin = "Qz7-pin-Wm4k";
constexpr int kInvalidChv = -2146435030;  // SCARD_E_INVALID_CHV

// The signer's card, run as a job of an interactive shell.
struct Card : SignerCard {
    explicit Card(const RsaKeyOptions& options = {}) : SignerCard(kPin, options) {}

    // On a terminal of its own, as a job of an interactive shell.
    std::unique_ptr<TerminalJob> job(std::vector<std::string> faults, const std::optional<std::string>& pin,
                                     bool allow_core = false, std::vector<int> ignored_signals = {}) const {
        TerminalJobOptions o;
        o.env = env(std::move(faults), pin);
        o.allow_core = allow_core;
        o.ignored_signals = std::move(ignored_signals);
        o.working_directory = folder.path();
        return std::make_unique<TerminalJob>(std::vector<std::string>{SIGNPROBE_BINARY}, o);
    }
};

const std::string kPrompt = "PIN for \"signer\": ";

// ---- Signals at the prompt -------------------------------------------------

TEST(PromptSignals, AnEndingSignalGivesTheEchoBackAndEndsTheRunByItself) {
    struct Case {
        const char* what;
        std::string typed;  // the terminal's own key for it
        int sent;           // else sent by kill
        int signal;
    } cases[] = {
        {"^C", "\x03", 0, SIGINT},
        {"^\\", "\x1c", 0, SIGQUIT},
        {"SIGTERM", "", SIGTERM, SIGTERM},
        {"SIGHUP", "", SIGHUP, SIGHUP},
    };
    Card card;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A core would be allowed: with a PIN being typed, none is written.
        auto job = card.job({}, std::nullopt, true);
        job->wait_for_terminal(kPrompt);
        job->type(kPin.substr(0, 4));
        EXPECT_FALSE(job->echo());
        if (c.sent != 0) {
            job->send(c.sent);
        } else {
            job->type(c.typed);
        }
        JobState state = job->wait();
        EXPECT_FALSE(state.exited);
        EXPECT_EQ(state.signal, c.signal);
        EXPECT_FALSE(state.core);
        EXPECT_TRUE(job->echo());
        EXPECT_EQ(job->terminal(), kPrompt);
        EXPECT_EQ(job->out(), card.head());
        EXPECT_EQ(job->err(), "");
    }
}

// A signal the run was started with ignored (nohup's SIGHUP, or SIGINT and
// SIGQUIT as a shell starts a job in the background) stays ignored at the
// prompt: it neither ends the run nor gives the echo back, and the PIN typed
// after it signs.
TEST(PromptSignals, AnIgnoredSignalStaysIgnored) {
    Card card;
    for (int ignored : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(ignored));
        auto job = card.job({}, std::nullopt, false, {ignored});
        job->wait_for_terminal(kPrompt);
        job->type(kPin.substr(0, 4));
        // An ignored signal is dropped as it is sent; a handler's would be
        // pending from here on.
        job->send(ignored);
        job->type(kPin.substr(4) + "\n");
        JobState state = job->wait();
        EXPECT_TRUE(state.exited);
        EXPECT_EQ(state.exit_code, 0);
        EXPECT_TRUE(job->echo());
        EXPECT_EQ(job->terminal(), kPrompt + "\r\n");
        EXPECT_EQ(job->out(), card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(job->err(), Tested("Signer", "signer").signed_ok());
    }
}

// A module's own handler for a signal stays its own: the signal at the
// prompt runs that handler, the run goes on, and the PIN typed after it signs.
TEST(PromptSignals, AModulesOwnHandlerStaysItsOwn) {
    Card card;
    for (int caught : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(caught));
        auto job = card.job({"signal-handler signal=" + std::to_string(caught)}, std::nullopt);
        job->wait_for_terminal(kPrompt);
        job->type(kPin.substr(0, 4));
        job->send(caught);
        const std::string ran = "signprobe fault module: its signal handler ran\n";
        job->wait_for_err(ran);
        job->type(kPin.substr(4) + "\n");
        JobState state = job->wait();
        EXPECT_TRUE(state.exited);
        EXPECT_EQ(state.exit_code, 0);
        EXPECT_TRUE(job->echo());
        EXPECT_EQ(job->terminal(), kPrompt + "\r\n");
        EXPECT_EQ(job->out(), card.head() + pin_lines(1) + card.signed_tail());
        EXPECT_EQ(job->err(), ran + Tested("Signer", "signer").signed_ok());
    }
}

// ^Z: the echo is given back before the stop; fg brings the prompt back
// without echo, and the PIN typed then signs, or ^C then ends the run.
TEST(PromptSignals, StoppedTheTerminalEchoesAndFgResumesThePromptWithoutEcho) {
    Card card;
    for (bool interrupted_after : {false, true}) {
        SCOPED_TRACE(interrupted_after ? "^Z, fg, ^C" : "^Z, fg, the PIN");
        auto job = card.job({}, std::nullopt);
        job->wait_for_terminal(kPrompt);
        job->type("\x1a");
        JobState stopped = job->wait();
        EXPECT_TRUE(stopped.stopped);
        EXPECT_EQ(stopped.stop_signal, SIGTSTP);
        EXPECT_TRUE(job->echo());

        job->fg();
        job->wait_for_terminal(kPrompt);
        EXPECT_FALSE(job->echo());
        job->type(interrupted_after ? "\x03" : kPin + "\n");
        JobState ended = job->wait();
        EXPECT_TRUE(job->echo());
        EXPECT_EQ(job->err(), interrupted_after ? "" : Tested("Signer", "signer").signed_ok());
        if (interrupted_after) {
            EXPECT_EQ(ended.signal, SIGINT);
            EXPECT_EQ(job->terminal(), kPrompt + kPrompt);
            EXPECT_EQ(job->out(), card.head());
        } else {
            EXPECT_TRUE(ended.exited);
            EXPECT_EQ(ended.exit_code, 0);
            EXPECT_EQ(job->terminal(), kPrompt + kPrompt + "\r\n");
            EXPECT_EQ(job->out(), card.head() + pin_lines(1) + card.signed_tail());
        }
    }
}

// ---- The PIN and core dumps ------------------------------------------------

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sanitizer build reserves terabytes of shadow memory, so a core of it is
// not made (gcore would write terabytes) and its runtime keeps cores off: the
// core tests are the plain build's.
#if !defined(__SANITIZE_ADDRESS__)
// gcore's core of the waiting run. As root gdb attaches whether the process
// is dumpable or not, and leaves out what is marked not to dump; anyone else
// cannot attach at all to a run that is not dumpable: no core (nullopt).
std::optional<std::string> gcore(const TerminalJob& job, const std::filesystem::path& folder) {
    std::filesystem::path prefix = folder / "gcore";
    RunResult r = run_process({SIGNPROBE_TEST_GCORE, "-o", prefix.string(), std::to_string(job.pid())});
    std::filesystem::path core = prefix.string() + "." + std::to_string(job.pid());
    if (geteuid() != 0) {
        EXPECT_NE(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.err.find("ptrace: Operation not permitted"), std::string::npos) << r.describe();
        EXPECT_FALSE(std::filesystem::exists(core));
        return std::nullopt;
    }
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    std::string content = read_all(core);
    std::filesystem::remove(core);
    return content;
}

TEST(PinMemory, NoCoreOfTheWaitingRunHoldsThePin) {
    const std::string waits = "fault-module-waits";
    struct Case {
        const char* what;
        bool from_environment;
        std::string typed;  // at the prompt, when the PIN is typed
        std::vector<std::string> faults;
        bool always_authenticate = false;
    } cases[] = {
        {"SIGNPROBE_PIN, in the listing", true, "", {"delay function=C_FindObjectsInit ms=120000 say=" + waits}},
        {"SIGNPROBE_PIN, in C_Login", true, "", {"delay function=C_Login ms=120000 say=" + waits}},
        // The terminal hands the line over whole: the prompt's buffer holds
        // the PIN from the line's end until it is presented.
        {"the prompt, in C_Login", false, kPin + "\n", {"delay function=C_Login ms=120000 say=" + waits}},
        {"the PIN held for the signature", true, "", {"delay function=C_SignInit ms=120000 say=" + waits}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(c.always_authenticate ? RsaKeyOptions{.extra_private_attributes = {attr_bool(
                                                            CKA_ALWAYS_AUTHENTICATE, true)}}
                                        : RsaKeyOptions{});
        auto job = card.job(c.faults, c.from_environment ? std::optional<std::string>(kPin) : std::nullopt);
        if (!c.from_environment) {
            job->wait_for_terminal(kPrompt);
            job->type(c.typed);
        }
        job->wait_for_err(waits);
        std::optional<std::string> core = gcore(*job, card.folder.path());
        if (!core) continue;
        // The core is the run's: the module it loaded is in it.
        EXPECT_NE(core->find(card.folder.conf_path().string()), std::string::npos);
        EXPECT_EQ(core->find(kPin), std::string::npos);
    }
}

// While a PIN is in memory the process is not dumpable: a crash leaves no
// core at all. Once it is presented and wiped, a crash of the module leaves
// one again, without the PIN.
TEST(PinMemory, ACrashWhileThePinIsHeldLeavesNoCoreOneAfterItDoes) {
    const std::string waits = "fault-module-waits";
    struct Case {
        const char* what;
        std::string blocked;
        bool core;
    } cases[] = {
        {"in C_Login", "C_Login", false},
        {"in C_Sign, the PIN wiped", "C_Sign", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        auto job = card.job({"delay function=" + c.blocked + " ms=120000 say=" + waits}, kPin, true);
        job->wait_for_err(waits);
        job->send(SIGSEGV);
        JobState state = job->wait();
        EXPECT_EQ(state.signal, SIGSEGV);
        EXPECT_EQ(state.core, c.core);
        for (const auto& entry : std::filesystem::directory_iterator(card.folder.path())) {
            if (entry.path().filename().string().rfind("core", 0) != 0) continue;
            EXPECT_EQ(read_all(entry.path()).find(kPin), std::string::npos) << entry.path();
        }
    }
}
#endif

// ---- A PIN that cannot be presented whole ---------------------------------

// A token would get the bytes before a NUL: a wrong PIN, a try spent. Nor is
// a PIN longer than its buffer cut to fit.
TEST(PinNotPresented, ANulTypedOrAPinTooLongSpendsNoTry) {
    Card card;
    const std::string refused = card.head() + pin_lines(1) + "error with CryptSetProvParam...Last error : " +
                                std::to_string(kInvalidChv) + kHashAndSign + signing_failure(kNotAuthenticated);

    ProcessOptions typed;
    typed.env = card.env({}, std::nullopt);
    typed.use_pty = true;
    typed.pty_input = kPin.substr(0, 4) + std::string(1, '\0') + kPin.substr(4) + "\n";
    typed.pty_input_after = ": ";
    typed.timeout = std::chrono::seconds(30);
    RunResult nul = run_process({SIGNPROBE_BINARY}, typed);
    EXPECT_EQ(nul.terminal, kPrompt + "\r\n");
    EXPECT_EQ(nul.out, refused);
    const std::string not_tried = Tested("Signer", "signer").not_signed("the PIN was not tried: it is not a PIN the token takes");
    EXPECT_EQ(nul.err, "signprobe: the PIN typed has a NUL character in it: it is not presented\n" + not_tried);
    EXPECT_EQ(nul.exit_code, 1) << nul.describe();
    EXPECT_EQ(card.calls("C_Login"), 0);

    RunResult long_one = run_process({SIGNPROBE_BINARY}, card.env({}, std::string(70000, '7')));
    EXPECT_EQ(long_one.out, refused);
    EXPECT_EQ(long_one.err, "signprobe: SIGNPROBE_PIN is longer than a PIN may be: it is not presented\n" + not_tried);
    EXPECT_EQ(card.calls("C_Login"), 0);

    // The token's PIN itself still signs: no try was spent on it.
    RunResult right = run_process({SIGNPROBE_BINARY}, card.env({}, kPin));
    EXPECT_EQ(right.out, card.head() + pin_lines(1) + card.signed_tail());
    EXPECT_EQ(card.calls("C_Login"), 1);
}

// ---- Closed standard descriptors ------------------------------------------

// A closed standard output once became the number of SoftHSM2's generation
// file, or of p11-kit-client's socket (the report went into the RPC
// connection and the run hung). Closed, each is /dev/null for the run: the
// report fails to write as on a full disk, and nothing else changes.
TEST(ClosedDescriptors, NoModuleFileOrSocketTakesTheirNumbers) {
    TokenFolder folder;
    Token token = folder.add_token("signer", "12345678", kPin);
    RsaKey key = RsaKey::generate();
    token.import_rsa_key_pair(key, {0x31});
    Bytes der = make_self_signed_certificate(key, {.common_name = "Signer"});
    add_certificate(token, "Signer", {0x31}, der);
    P11KitServer server(softhsm_module_path(), "pkcs11:token=signer", {{"SOFTHSM2_CONF", folder.conf_path().string()}});

    // SoftHSM2 opens and closes its files at each call; a module that keeps
    // its own file open for the whole run shows where the report would go.
    std::filesystem::path kept = folder.path() / "module-file";
    FaultModule keeps(folder, {"keep-file-open file=" + kept.string()});
    struct Way {
        const char* what;
        EnvOverrides env;
    } ways[] = {
        {"SoftHSM2", env_overrides(folder.env(), {{"SIGNPROBE_MODULE", softhsm_module_path()},
                                                  {"SIGNPROBE_PIN", kPin},
                                                  {"SIGNPROBE_NSSDB", ""}})},
        {"a module's own file", env_overrides(keeps.env(), {{"SIGNPROBE_PIN", kPin}, {"SIGNPROBE_NSSDB", ""}})},
        {"p11-kit-client", env_overrides(server.client_env(), {{"SIGNPROBE_PIN", kPin},
                                                               {"SIGNPROBE_NSSDB", ""},
                                                               {"SOFTHSM2_CONF", std::nullopt}})},
    };
    const std::string not_written = "signprobe: cannot write the report: Bad file descriptor\n";
    // A report that cannot be written ends the run before its verdict.
    const std::string signed_err = Tested("Signer", "signer").signed_ok();
    struct Case {
        std::vector<int> closed;
        bool report;  // standard output has the report
        std::string err;
        int status;
    } cases[] = {
        {{0}, true, signed_err, 0},
        {{1}, false, not_written, 1},
        {{2}, true, "", 0},
        {{0, 1, 2}, false, "", 1},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        ProcessOptions o;
        o.env = way.env;
        o.timeout = std::chrono::seconds(60);
        RunResult reference = run_process({SIGNPROBE_BINARY}, o);
        ASSERT_EQ(reference.exit_code, 0) << reference.describe();
        EXPECT_TRUE(verify_sha1_rsa_signature(der, "abc", dumped_signature(reference.out)));
        for (const Case& c : cases) {
            SCOPED_TRACE("closed: " + std::to_string(c.closed.size()) + " from " + std::to_string(c.closed[0]));
            o.closed_descriptors = c.closed;
            RunResult r = run_process({SIGNPROBE_BINARY}, o);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.out, c.report ? reference.out : "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.exit_code, c.status) << r.describe();
        }
        // The token is as it was: nothing was written into its files.
        o.closed_descriptors.clear();
        EXPECT_EQ(run_process({SIGNPROBE_BINARY}, o).out, reference.out);
    }
    EXPECT_EQ(read_all(kept), "");
}

// ---- The module the user names ---------------------------------------------

TEST(ModulePath, WithASlashFromTheWorkingDirectoryABareNameFromP11KitsFolder) {
    Card card;
    std::filesystem::path module = fault_module_path();
    std::string name = module.filename().string();
    std::string folder = module.parent_path().filename().string();
    struct Case {
        std::string setting;
        std::filesystem::path working_directory;
        bool found;
    } cases[] = {
        {"./" + name, module.parent_path(), true},
        {folder + "/" + name, module.parent_path().parent_path(), true},
        {"../" + folder + "/" + name, module.parent_path(), true},
        // p11-kit's folder holds no such module, whatever the working directory.
        {name, module.parent_path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ProcessOptions o;
        o.env = card.env({}, kPin);
        o.env["SIGNPROBE_MODULE"] = c.setting;
        o.working_directory = c.working_directory;
        RunResult r = run_process({SIGNPROBE_BINARY}, o);
        if (c.found) {
            EXPECT_EQ(r.out, card.head() + pin_lines(1) + card.signed_tail());
            EXPECT_EQ(r.err, Tested("Signer", "signer").signed_ok());
            EXPECT_EQ(r.exit_code, 0) << r.describe();
        } else {
            EXPECT_EQ(r.out, "error with CertOpenStore\nerror num -2146893794\n");  // NTE_PROV_DLL_NOT_FOUND
            // The loader's own reason ends the first line; the verdict the last.
            EXPECT_EQ(r.err.rfind("signprobe: PKCS#11 module " + name + ": cannot be loaded: ", 0), 0u) << r.err;
            std::string verdict = store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794));
            ASSERT_GT(r.err.size(), verdict.size());
            EXPECT_EQ(r.err.substr(r.err.size() - verdict.size()), verdict);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            EXPECT_EQ(r.exit_code, 1);
        }
    }
}

}  // namespace
