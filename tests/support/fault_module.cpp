/*
 * Writes a configuration file into a token folder, naming the SoftHSM2 module first and then one
 * fault per line, and builds the environment that points a program at the fault module and that
 * file.
 */
#include "support/fault_module.h"

#include <atomic>

#ifndef SIGNPROBE_TEST_FAULT_MODULE
#error "SIGNPROBE_TEST_FAULT_MODULE must name the built fault module"
#endif

namespace sptest {

std::string fault_module_path() { return SIGNPROBE_TEST_FAULT_MODULE; }

std::string fault_module_file_name() { return std::filesystem::path(fault_module_path()).filename().string(); }

FaultModule::FaultModule(const TokenFolder& folder, const std::vector<std::string>& faults)
    : folder_env_(folder.env()) {
    static std::atomic<int> serial{0};
    std::string text = "module " + softhsm_module_path() + "\n";
    for (const std::string& fault : faults) text += fault + "\n";
    // The process-wide counter gives each instance its own file, faults-0.conf, faults-1.conf and
    // so on, so several can share one folder.
    config_ = folder.write_file("faults-" + std::to_string(serial++) + ".conf", text);
}

std::map<std::string, std::string> FaultModule::env() const {
    std::map<std::string, std::string> env = folder_env_;
    env["SIGNPROBE_MODULE"] = fault_module_path();
    env["SIGNPROBE_FAULTS"] = config_.string();
    return env;
}

}  // namespace sptest
