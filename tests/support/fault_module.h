// Runs against the project's fault module (tests/fault_module): a PKCS#11
// module that passes every call to SoftHSM2 and misbehaves where its
// configuration says. The faults and the line format are listed in
// tests/fault_module/faults.cpp.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/softhsm_token.h"

namespace sptest {

// Path of the built fault module.
std::string fault_module_path();
// Its file name, as a report names the module.
std::string fault_module_file_name();

// A configuration of faults over the tokens of one folder; the file lives in
// the folder and goes with it.
class FaultModule {
public:
    // Each fault is one configuration line, e.g.
    // "attribute-length-overstated type=CKA_VALUE by=65536".
    FaultModule(const TokenFolder& folder, const std::vector<std::string>& faults);

    // What a child signprobe (or an in-process ScopedEnvironment) needs:
    // the folder's SOFTHSM2_CONF, SIGNPROBE_MODULE naming the fault module
    // and SIGNPROBE_FAULTS naming this configuration.
    std::map<std::string, std::string> env() const;
    const std::filesystem::path& config_path() const { return config_; }

private:
    std::map<std::string, std::string> folder_env_;
    std::filesystem::path config_;
};

}  // namespace sptest
