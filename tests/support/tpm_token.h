// A TPM 2.0 token made afresh with the TPM's own tools: swtpm (a software
// TPM) on loopback, tpm2-abrmd (the resource manager: tpm2-pkcs11 runs out
// of TPM object slots without one) on a private D-Bus bus, and tpm2-pkcs11
// with its store in a folder of the test's, initialised by tpm2_ptool.
// Keys are made inside the TPM; each gets a certificate for its public key
// (as pkcs11-tool reads it), issued by a test CA with OpenSSL and written to
// the token with pkcs11-tool.
//
// swtpm listens on fixed ports, so the fixture runs only inside
// sptest::enter_sandbox's namespaces (a loopback of its own). Every daemon
// is a child of the test and the destructor stops them all.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/daemon.h"
#include "support/pkcs11_tool.h"
#include "support/temp_folder.h"

namespace sptest {

struct TpmTokenOptions {
    std::string label = "signprobe tpm";
    std::string so_pin = "12345678";
    std::string user_pin = "1234";
    // Keys made by the TPM, each with its certificate, in this order: an
    // RSA-2048 key, then an EC P-256 key.
    bool rsa_key = true;
    bool ec_key = false;
};

// A key made by the TPM and the certificate made for it.
struct TpmKey {
    std::string label;     // of the key objects and the certificate
    Bytes id;               // CKA_ID of all three
    std::string algorithm;  // tpm2_ptool's name: rsa2048, ecc256
    Bytes certificate;      // DER
};

class TestCa;

class TpmToken {
public:
    // Throws std::runtime_error, with the tools' and daemons' output, when
    // a step fails.
    explicit TpmToken(const TpmTokenOptions& options = {});
    ~TpmToken();
    TpmToken(const TpmToken&) = delete;
    TpmToken& operator=(const TpmToken&) = delete;

    static std::string module_path();

    const std::string& label() const { return options_.label; }
    const std::string& user_pin() const { return options_.user_pin; }
    const std::vector<TpmKey>& keys() const { return keys_; }
    const std::filesystem::path& scratch() const { return scratch_.path(); }
    // What signprobe (or any client of the module) needs to reach the token.
    std::map<std::string, std::string> env() const;
    const Pkcs11Tool& tool() const { return *tool_; }
    // The token as pkcs11-tool lists it.
    PeerToken peer() const { return tool_->token(options_.label); }

private:
    void start_daemons();
    void start_swtpm();
    void start_bus();
    void start_broker();
    void make_token();
    void add_key(const TestCa& ca, const std::string& label, const std::string& id,
                 const std::string& algorithm);
    EnvOverrides tools_env() const;
    void teardown();

    TpmTokenOptions options_;
    TempFolder scratch_;
    std::string bus_address_;
    std::unique_ptr<Daemon> swtpm_;
    std::unique_ptr<Daemon> bus_;
    std::unique_ptr<Daemon> broker_;
    std::unique_ptr<Pkcs11Tool> tool_;
    std::vector<TpmKey> keys_;
};

}  // namespace sptest
