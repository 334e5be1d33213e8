// What the fixtures of modules made by their own tools share: running those
// tools, a test CA that certifies keys which never leave their token, and
// the sanitizer settings for runs of such modules.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

namespace sptest {

// Runs a tool and hands back its standard output; throws std::runtime_error
// with everything it wrote when it fails.
std::string run_checked(const std::vector<std::string>& argv, const EnvOverrides& env = {},
                        const std::optional<std::string>& stdin_bytes = std::nullopt);

// A certificate authority made with the openssl command: it issues
// certificates for public keys as pkcs11-tool reads them off a token.
class TestCa {
public:
    // Its key and certificate go to `folder`.
    explicit TestCa(const std::filesystem::path& folder);
    const Bytes& certificate() const { return certificate_; }
    // A certificate for the SubjectPublicKeyInfo (DER), CN=common_name.
    Bytes issue(const Bytes& public_key, const std::string& common_name) const;

private:
    std::filesystem::path folder_;
    Bytes certificate_;
};

// Under the sanitizers (ASAN_OPTIONS set): makes leak reports of the run
// unwind slowly, so that they reach the frames of modules whose own leaks
// tests/lsan.supp suppresses by library name. The fast unwind stops in
// libraries without frame pointers, or unloaded by the time of the report.
void unwind_into_module_frames(std::map<std::string, std::string>& env);
// The same for a run's environment overrides (OpenSSL's own leaks, which
// tests/lsan.supp suppresses by function, show only so too).
void unwind_into_module_frames(EnvOverrides& env);

}  // namespace sptest
