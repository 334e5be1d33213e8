// p11-kit's remoting: a SoftHSM2 token made with SoftHSM2's own tools,
// exported by `p11-kit server` and reached through p11-kit-client.so, as a
// token on another machine or in another container would be.
#include <gtest/gtest.h>

#include <regex>

#include "peer_report.h"
#include "report_text.h"
#include "support/openssl_check.h"
#include "support/p11kit_config.h"
#include "support/p11kit_server.h"
#include "support/pkcs11_tool.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A token made with softhsm2-util and pkcs11-tool: two key pairs made by
// OpenSSL, each imported under its certificate's id. SoftHSM2's object order
// is its own, so either may come first; both can sign.
struct ToolMadeToken {
    TokenFolder folder;
    std::map<std::string, std::filesystem::path> keys;  // certificate label -> key

    ToolMadeToken() {
        tool({"softhsm2-util", "--init-token", "--free", "--label", "remote", "--so-pin", "12345678", "--pin", "1234"});
        for (const auto& [label, id] : {std::pair{"Remote Signer", "5e"}, std::pair{"Second Signer", "a7"}}) {
            std::filesystem::path key = folder.path() / (std::string(id) + ".pem");
            std::filesystem::path der = folder.path() / (std::string(id) + ".der");
            tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-subj",
                  std::string("/CN=") + label, "-outform", "DER", "-out", der.string()});
            tool({"softhsm2-util", "--import", key.string(), "--token", "remote", "--id", id, "--label", label,
                  "--pin", "1234"});
            write(label, der, id);
            keys[label] = key;
        }
    }

    void write(const std::string& label, const std::filesystem::path& der, const std::string& id) {
        tool({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--token-label", "remote", "--login",
              "--pin", "1234", "--write-object", der.string(), "--type", "cert", "--id", id, "--label", label});
    }

    void tool(const std::vector<std::string>& argv) {
        RunResult r = run_process(argv, env_overrides(folder.env()));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
    }

    std::map<std::string, std::string> server_env() const {
        return {{"SOFTHSM2_CONF", folder.conf_path().string()}};
    }
};

// signprobe on the client side, with or without a PIN.
RunResult run_client(const P11KitServer& server, const char* pin) {
    EnvOverrides env = {{"SIGNPROBE_PIN", std::nullopt}, {"SIGNPROBE_NSSDB", ""}, {"SOFTHSM2_CONF", std::nullopt}};
    if (pin != nullptr) env["SIGNPROBE_PIN"] = pin;
    return run_process({SIGNPROBE_BINARY}, env_overrides(server.client_env(), env));
}

// The same run with the server registered in a p11-kit module file
// ("remote: <address>"), seen only in a private mount namespace; signprobe
// names such a module by its file's name.
RunResult run_configured(const P11KitServer& server, const char* pin) {
    ModuleConfig config;
    config.add_module("far-token", {"remote: " + server.address()});
    EnvOverrides env = {{"SIGNPROBE_PIN", pin},         {"SIGNPROBE_NSSDB", ""},
                        {"SIGNPROBE_MODULE", std::nullopt}, {"P11_KIT_SERVER_ADDRESS", std::nullopt},
                        {"SOFTHSM2_CONF", std::nullopt}};
    return run_process(config.isolated({SIGNPROBE_BINARY}), env);
}

// What pkcs11-tool lists through the client module, for a module that
// signprobe shows as `module_file`.
PeerListing peer(const P11KitServer& server, const std::string& module_file = base_name(p11kit_client_module_path())) {
    Pkcs11Tool tool(p11kit_client_module_path(), env_overrides({{"P11_KIT_SERVER_ADDRESS", server.address()}}));
    PeerListing listing;
    // Both keys are OpenSSL's RSA keys, imported by softhsm2-util, which lets
    // an RSA private key decrypt: key-exchange keys.
    listing.add(tool, tool.token("remote"), module_file, [](const std::string&, const Bytes&) {
        return MadeKey{1, 1};
    });
    return listing;
}

TEST(Remote, ExportedTokenListsAsThePeerListsItAndSigns) {
    for (bool module_file : {false, true}) {
        SCOPED_TRACE(module_file ? "remote: in a module file" : "SIGNPROBE_MODULE=p11-kit-client.so");
        ToolMadeToken token;
        P11KitServer server(softhsm_module_path(), "pkcs11:token=remote", token.server_env());
        PeerListing expected = module_file ? peer(server, "far-token") : peer(server);
        ASSERT_EQ(expected.size(), 2u);

        RunResult r = module_file ? run_configured(server, "1234") : run_client(server, "1234");
        // The token's keys are the test's: the signature is OpenSSL's with it.
        Bytes reference = openssl_cli_sign_sha1(token.keys.at(expected.name(0)), "abc");
        EXPECT_TRUE(verify_sha1_rsa_signature(expected.value(0), "abc", reference));
        EXPECT_EQ(r.out,
                  expected.head() + pin_lines(expected.spec(0)) + kHashAndSign + signature_lines(reference) + kBanner);
        EXPECT_EQ(r.err, Tested(expected.name(0), "remote").signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
}

// The PIN is asked after the listing: the moment for the server, and with it
// the token, to go away from under the run.
TEST(Remote, ServerGoneWhileThePinIsAsked) {
    ToolMadeToken token;
    P11KitServer server(softhsm_module_path(), "pkcs11:token=remote", token.server_env());
    PeerListing expected = peer(server);
    ASSERT_EQ(expected.size(), 2u);

    ProcessOptions options;
    options.env = env_overrides(server.client_env(), {{"SIGNPROBE_PIN", std::nullopt}, {"SIGNPROBE_NSSDB", ""}});
    options.use_pty = true;
    options.pty_input = "1234\n";
    options.pty_input_after = "\": ";  // the end of the prompt that names the token
    options.before_pty_input = [&] { server.stop(); };
    RunResult r = run_process({SIGNPROBE_BINARY}, options);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(r.out, expected.head() + pin_lines(expected.spec(0)) + "error with CryptSetProvParam...Last error : " +
                         std::to_string(kRemoved) + kHashAndSign + signing_failure(kRemoved));
    EXPECT_EQ(r.err, Tested(expected.name(0), "remote").not_signed(answered(kRemovedWords, "CKR_DEVICE_ERROR")));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
}

}  // namespace
