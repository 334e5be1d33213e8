#include "support/p11kit_config.h"

#include "support/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sptest {

std::string p11kit_package_modules_folder() { return SIGNPROBE_TEST_P11KIT_MODULES; }
std::string p11kit_proxy_module_path() { return SIGNPROBE_TEST_P11KIT_PROXY; }

TempFolder::TempFolder(std::string_view purpose) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/signprobe-" + std::string(purpose) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    const char* keep = std::getenv("SIGNPROBE_TEST_KEEP_TOKENS");
    if (keep != nullptr && *keep != '\0') {
        std::fprintf(stderr, "keeping folder %s\n", path_.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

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
    std::vector<std::string> wrapped = {"unshare",
                                        "--mount",
                                        "--propagation",
                                        "private",
                                        "--",
                                        "/bin/sh",
                                        "-c",
                                        script,
                                        "sh",
                                        folder().string(),
                                        p11kit_package_modules_folder(),
                                        SIGNPROBE_TEST_P11KIT_SYSCONF,
                                        std::to_string(hidden_files.size())};
    wrapped.insert(wrapped.end(), hidden_files.begin(), hidden_files.end());
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace sptest
