// NSS's softoken, on databases made with NSS's own tools: registered with
// p11-kit through a module file with its init arguments, and as the user's
// NSS database (~/.pki/nssdb, or the one SIGNPROBE_NSSDB names). Every run
// is isolated from the machine's p11-kit configuration and home folder.
#include <gtest/gtest.h>

#include "report_text.h"
#include "support/nss_token.h"
#include "support/p11kit_config.h"
#include "support/files.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// signprobe as a user whose home is `home` runs it, seeing only the module
// files of `config`: no PIN, no module, no database unless `env` says so.
RunResult run_isolated(const ModuleConfig& config, const TempFolder& home, EnvOverrides env,
                       const std::vector<std::string>& hidden_files = {}) {
    EnvOverrides base = {{"SIGNPROBE_PIN", std::nullopt},  {"SIGNPROBE_MODULE", std::nullopt},
                         {"SIGNPROBE_NSSDB", std::nullopt}, {"SOFTHSM2_CONF", std::nullopt},
                         {"HOME", home.path().string()}};
    for (auto& [k, v] : env) base[k] = v;
    return run_process(config.isolated({SIGNPROBE_BINARY}, hidden_files), base);
}

// A database that cannot be opened, or the softoken missing, is named on
// standard error with the reason; the rest of the store is still listed.
TEST(Nss, DatabaseThatCannotBeOpenedIsNamedAndSkipped) {
    TempFolder home("home");
    TempFolder other("other");
    std::filesystem::create_directory(other.path() / "empty");
    write_binary_file(other.path() / "plain-file", "not a database");
    std::filesystem::create_directory(other.path() / "garbage");
    write_binary_file(other.path() / "garbage" / "cert9.db", "not an SQLite file");
    NssDatabase db(home.path() / ".pki" / "nssdb", std::nullopt);
    db.generate_self_signed("Unreached", "CN=Unreached");
    TokenFolder softhsm;
    Token token = softhsm.add_token("still");
    RsaKey key = RsaKey::generate();
    Bytes der = make_self_signed_certificate(key, {.common_name = "Still Listed"});
    add_certificate(token, "Still Listed", {0x07}, der);
    ModuleConfig config;
    config.add_module("softhsm2", {"module: " + softhsm_module_path()});
    // Its key could be behind the login: without a PIN only signing fails.
    std::string still = block("Still Listed", der.size(), kNotFound) + first("Still Listed", "", 0) + kAcquire +
                        kHashAndSign + signing_failure(-2146434961);  // SCARD_W_CARD_NOT_AUTHENTICATED

    struct Case {
        std::string nssdb;  // "-": unset
        std::vector<std::string> hidden;
        std::string err;
    } cases[] = {
        {(other.path() / "missing").string(), {},
         "signprobe: NSS database " + (other.path() / "missing").string() + ": cannot be opened: no such folder\n"},
        {(other.path() / "empty").string(), {},
         "signprobe: NSS database " + (other.path() / "empty").string() +
             ": cannot be opened: no cert9.db in it (only the sql: format is read)\n"},
        {(other.path() / "plain-file").string(), {},
         "signprobe: NSS database " + (other.path() / "plain-file").string() + ": cannot be opened: not a folder\n"},
        {(other.path() / "garbage").string(), {},
         "signprobe: NSS database " + (other.path() / "garbage").string() +
             ": cannot be opened: its certificate database (cert9.db) cannot be read\n"},
        {"-", {softokn_module_path()},
         "signprobe: NSS database " + (home.path() / ".pki" / "nssdb").string() + ": skipped: NSS's softoken " +
             softokn_module_path() + " cannot be loaded: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nssdb);
        EnvOverrides env = {{"SOFTHSM2_CONF", softhsm.conf_path().string()}};
        if (c.nssdb != "-") env["SIGNPROBE_NSSDB"] = c.nssdb;
        RunResult r = run_isolated(config, home, env, c.hidden);
        EXPECT_EQ(r.out, still);
        // The loader's own reason ends the softoken's line.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// The softoken alone cannot be opened: it needs init arguments, which a
// module path cannot carry. The message says what does.
TEST(Nss, SoftokenAsTheOneModuleSaysItNeedsInitArguments) {
    TempFolder home("home");
    RunResult r = run_isolated(ModuleConfig(), home, {{"SIGNPROBE_MODULE", softokn_module_path()}});
    EXPECT_EQ(r.err, "signprobe: PKCS#11 module " + softokn_module_path() +
                         ": cannot be initialised: Invalid arguments: it needs init arguments: register it with a "
                         "p11-kit module file (x-init-reserved), or, for NSS's softoken, name the database with "
                         "SIGNPROBE_NSSDB\n");
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
