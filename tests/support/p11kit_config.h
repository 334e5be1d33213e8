// A p11-kit configuration that holds only a test's own module files.
//
// p11-kit reads its module files from fixed system folders, and for root it
// ignores ~/.config/pkcs11 altogether. A program that must find a test's
// module files through p11-kit therefore runs in a private mount namespace
// where the package folder is replaced by the test's folder and the system
// folder /etc/pkcs11 by an empty one. The mounts live only as long as that
// namespace: nothing is left mounted, whatever the outcome.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.h"

namespace sptest {

// The folder p11-kit reads packaged module files from (from p11-kit's
// pkg-config file when the tests were configured).
std::string p11kit_package_modules_folder();
// p11-kit's proxy module: every configured module behind one, for peers
// such as pkcs11-tool that take a single module.
std::string p11kit_proxy_module_path();

class ModuleConfig {
public:
    ModuleConfig() : folder_("modules") {}

    // The folder the test's module files are written to.
    const std::filesystem::path& folder() const { return folder_.path(); }

    // Writes <name>.module with exactly these lines ("module: ...",
    // "x-init-reserved: ..."). Returns its path.
    std::filesystem::path add_module(std::string_view name, const std::vector<std::string>& lines) const;

    // argv run in a private mount namespace that sees only these module
    // files, and the hidden files as empty ones (a library gone, say).
    // As root, or as a user where unprivileged user namespaces are allowed
    // (Debian's default).
    std::vector<std::string> isolated(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& hidden_files = {}) const;

private:
    TempFolder folder_;
};

}  // namespace sptest
