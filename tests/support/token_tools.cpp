#include "support/token_tools.h"

#include <cstdlib>
#include <stdexcept>

#include "support/files.h"

namespace sptest {

std::string run_checked(const std::vector<std::string>& argv, const EnvOverrides& env,
                        const std::optional<std::string>& stdin_bytes) {
    RunResult r = run_process(argv, env, stdin_bytes);
    if (!r.exited || r.exit_code != 0) {
        std::string command;
        for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
        throw std::runtime_error(command + ": " + r.describe());
    }
    return r.out;
}

TestCa::TestCa(const std::filesystem::path& folder) : folder_(folder) {
    // The key is stored unencrypted (-nodes), so issue can sign without a passphrase prompt.
    run_checked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (folder_ / "ca.key").string(),
                 "-subj", "/CN=signprobe test CA", "-days", "2", "-outform", "DER", "-out",
                 (folder_ / "ca.der").string()});
    certificate_ = read_binary_file(folder_ / "ca.der");
}

// The work files have fixed names, so two calls on one folder must not overlap.
Bytes TestCa::issue(const Bytes& public_key, const std::string& common_name) const {
    std::filesystem::path in = folder_ / "issue.pub.der";
    std::filesystem::path out = folder_ / "issue.crt.der";
    write_binary_file(in, std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
    // With -force_pubkey the certificate carries the given key without a signed request, which
    // would need the private key.
    run_checked({"openssl", "x509", "-new", "-subj", "/CN=" + common_name, "-force_pubkey", in.string(), "-CA",
                 (folder_ / "ca.der").string(), "-CAform", "DER", "-CAkey", (folder_ / "ca.key").string(), "-days",
                 "2", "-outform", "DER", "-out", out.string()});
    Bytes certificate = read_binary_file(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return certificate;
}

void unwind_into_module_frames(std::map<std::string, std::string>& env) {
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr) {
        // A later option overrides an earlier one: "detect_leaks=1" becomes
        // "detect_leaks=1:fast_unwind_on_malloc=0".
        env["ASAN_OPTIONS"] = std::string(asan) + ":fast_unwind_on_malloc=0";
    }
}

void unwind_into_module_frames(EnvOverrides& env) {
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr) {
        env["ASAN_OPTIONS"] = std::string(asan) + ":fast_unwind_on_malloc=0";
    }
}

}  // namespace sptest
