// The fleet example (doc/examples/signprobe-fleet.yml) run by Debian's
// Ansible on hosts that are this machine (local connection), each with its
// own settings and SoftHSM2 token: one file per host, each a valid report
// and the very document signprobe gives there, and the summary table
// compared whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"
#include "support/temp_folder.h"

namespace {

using namespace sptest;
using nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json environment_of(const TokenFolder& folder, const std::string& pin) {
    json env = {{"SIGNPROBE_PIN", pin}, {"SIGNPROBE_NSSDB", ""}};
    for (const auto& [k, v] : folder.env()) env[k] = v;
    return env;
}

void make_fleet_card(TokenFolder& folder) {
    Token token = folder.add_token("fleet card", "12345678", "1234");
    RsaKey key = token.add_rsa_key_pair({0x01});
    add_certificate(token, "Fleet", {0x01}, make_self_signed_certificate(key, {.common_name = "Fleet"}));
}

EnvOverrides env_of(const TokenFolder& folder, const std::string& pin) {
    EnvOverrides env;
    json settings = environment_of(folder, pin);
    for (const auto& [k, v] : settings.items()) env[k] = v.get<std::string>();
    return env;
}

TEST(Fleet, ThePlaybookGathersEveryHostsReportAndTheTable) {
    // The hosts run at once: each has a token of its own, so that one's
    // logins change nothing another sees.
    TokenFolder desk1, desk2, desk4;
    make_fleet_card(desk1);
    make_fleet_card(desk2);
    // desk-4's module gives up inside the signature: a run that did not
    // finish, with its document all the same.
    make_fleet_card(desk4);
    json desk4_environment = environment_of(desk4, "1234");
    for (const auto& [k, v] : FaultModule(desk4, {"exit function=C_Sign"}).env()) desk4_environment[k] = v;
    // desk-2's wrong PIN is tried once first, so that the playbook's run and
    // the run made to compare with start from the same counters.
    run_process({SIGNPROBE_BINARY}, env_of(desk2, "9999"));

    TempFolder work("fleet");
    std::filesystem::path results = work.path() / "results";
    json inventory = {{"all",
                       {{"hosts",
                         {{"desk-1", {{"signprobe_environment", environment_of(desk1, "1234")}}},
                          {"desk-2", {{"signprobe_environment", environment_of(desk2, "9999")}}},
                          {"desk-3", {{"signprobe_path", (work.path() / "not-installed").string()}}},
                          {"desk-4", {{"signprobe_environment", desk4_environment}}}}},
                        {"vars",
                         {{"ansible_connection", "local"},
                          {"ansible_python_interpreter", "/usr/bin/python3"},
                          {"signprobe_path", SIGNPROBE_BINARY},
                          {"results_dir", results.string()}}}}}};
    // JSON is YAML: the inventory as Ansible reads it.
    std::filesystem::path inventory_file = work.path() / "inventory.yml";
    std::ofstream(inventory_file) << inventory.dump(2);

    ProcessOptions options;
    options.working_directory = work.path();
    options.env = {{"ANSIBLE_HOME", (work.path() / "ansible").string()},
                   {"ANSIBLE_LOCAL_TEMP", (work.path() / "tmp").string()},
                   // The hosts are this machine: their temporary folder too
                   // stays out of the user's home.
                   {"ANSIBLE_REMOTE_TEMP", (work.path() / "remote-tmp").string()},
                   {"ANSIBLE_CONFIG", std::nullopt},
                   {"ANSIBLE_NOCOLOR", "1"},
                   {"ANSIBLE_RETRY_FILES_ENABLED", "0"}};
    RunResult r = run_process({SIGNPROBE_TEST_ANSIBLE_PLAYBOOK, "-i", inventory_file.string(), SIGNPROBE_TEST_PLAYBOOK},
                              options);
    // desk-3 has no signprobe: its task fails, which is the playbook's status.
    EXPECT_EQ(r.exit_code, 2) << r.describe();

    // Each host's verdict in the words of its verdict line.
    const report::Tested fleet("Fleet", "fleet card");
    EXPECT_EQ(read_text(results / "summary.txt"),
              "host                     status tested signed verdict\n"
              "desk-1                   0      1      1      " +
                  fleet.signed_words() +
                  "\n"
                  "desk-2                   1      1      0      " +
                  fleet.not_signed_words(report::answered("wrong PIN, few tries left", "CKR_PIN_INCORRECT")) +
                  "\n"
                  "desk-3                   2      -      -      signprobe did not run\n"
                  "desk-4                   1      1      0      not finished: PKCS#11 module " +
                  fault_module_file_name() + " exited inside C_Sign\n");
    EXPECT_FALSE(std::filesystem::exists(results / "desk-3.json"));

    // Each host's file is the document signprobe gives with its settings.
    struct Host {
        std::string name;
        json environment;
    };
    for (const Host& host : {Host{"desk-1", environment_of(desk1, "1234")},
                             Host{"desk-2", environment_of(desk2, "9999")}, Host{"desk-4", desk4_environment}}) {
        SCOPED_TRACE(host.name);
        std::string gathered = read_text(results / (host.name + ".json"));
        RunResult check = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, {}, gathered);
        EXPECT_EQ(check.exit_code, 0) << check.out;
        EnvOverrides env;
        for (const auto& [k, v] : host.environment.items()) env[k] = v.get<std::string>();
        RunResult direct = run_process({SIGNPROBE_BINARY, "--json", "--all"}, env);
        EXPECT_EQ(json::parse(gathered), json::parse(direct.out));
    }
}

}  // namespace
