// One signing certificate with its key on a SoftHSM2 token seen through the
// fault module, which also counts the calls the run makes: the card of the
// login and process tests, with its whole expected report.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace report {

struct SignerCard {
    sptest::TokenFolder folder;
    sptest::Token token;
    sptest::RsaKey key;
    sptest::Bytes der;
    sptest::Bytes id{0x31};
    std::filesystem::path counts;
    // The label as the key's container and provider name show it; a
    // token-text fault may give the token another.
    std::string uri_label = "signer";
    std::string shown_label = "signer";

    explicit SignerCard(const std::string& pin, const sptest::RsaKeyOptions& options = {})
        : token(folder.add_token("signer", "12345678", pin)), key(sptest::RsaKey::generate()) {
        token.import_rsa_key_pair(key, id, options);
        der = sptest::make_self_signed_certificate(key, {.common_name = "Signer"});
        sptest::add_certificate(token, "Signer", id, der);
        counts = folder.path() / "calls.txt";
    }

    std::string key_part() const {
        return "Container name = \n  " + container(uri_label, token.serial(), id) +
               "\nProvider name = \n  SoftHSM v2 \"" + shown_label + "\" (" + sptest::fault_module_file_name() +
               ")\nProvider type number = \n  1\nKey spec type number = \n  1\n";
    }
    std::string head() const { return block("Signer", der.size(), key_part()) + first("Signer", key_part(), 1) + kAcquire; }
    std::string signed_tail() const {
        return kHashAndSign +
               signature_lines(sptest::openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc")) +
               kBanner;
    }

    // The run's environment: the faults, the module's call count, the PIN.
    sptest::EnvOverrides env(std::vector<std::string> faults, const std::optional<std::string>& pin) const {
        faults.push_back("count-calls file=" + counts.string());
        return sptest::env_overrides(sptest::FaultModule(folder, faults).env(), {{"SIGNPROBE_PIN", pin}});
    }

    // How often the run called the function, as the module counted it.
    int calls(const std::string& function) const {
        std::ifstream in(counts);
        std::string name;
        int count = 0;
        while (in >> name >> count) {
            if (name == function) return count;
        }
        return 0;
    }
};

}  // namespace report
