#include "support/p11kit_config.h"

#include "support/files.h"

#include <unistd.h>

#include <stdexcept>

namespace sptest {

std::string p11kit_package_modules_folder() { return SIGNPROBE_TEST_P11KIT_MODULES; }
std::string p11kit_proxy_module_path() { return SIGNPROBE_TEST_P11KIT_PROXY; }

std::filesystem::path ModuleConfig::add_module(std::string_view name, const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    std::filesystem::path path = folder() / (std::string(name) + ".module");
    write_binary_file(path, text);
    return path;
}

std::vector<std::string> ModuleConfig::isolated(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& hidden_files) const {
    if (!std::filesystem::is_directory(p11kit_package_modules_folder())) {
        throw std::runtime_error("p11-kit's module folder " + p11kit_package_modules_folder() +
                                 " is missing: run scripts/install-deps");
    }
    // The system folder holds pkcs11.conf and the administrator's module
    // files; an empty folder in its place leaves p11-kit's defaults. A
    // hidden file reads as empty.
    std::string script =
        "set -e; mount --bind \"$1\" \"$2\"; "
        "if [ -d \"$3\" ]; then mount -t tmpfs -o size=64k,mode=755 tmpfs \"$3\"; fi; "
        "n=$4; shift 4; "
        "while [ \"$n\" -gt 0 ]; do mount --bind /dev/null \"$1\"; shift; n=$((n - 1)); done; "
        "exec \"$@\"";
    std::vector<std::string> wrapped = {"unshare", "--mount", "--propagation", "private"};
    // Without root a user namespace, with the user as its root, gives the
    // right to mount there. p11-kit then sees uid 0 too, and so still reads
    // no ~/.config/pkcs11.
    if (geteuid() != 0) wrapped.push_back("--map-root-user");
    wrapped.insert(wrapped.end(), {"--", "/bin/sh", "-c", script, "sh", folder().string(), p11kit_package_modules_folder(),
                                   SIGNPROBE_TEST_P11KIT_SYSCONF, std::to_string(hidden_files.size())});
    wrapped.insert(wrapped.end(), hidden_files.begin(), hidden_files.end());
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace sptest
