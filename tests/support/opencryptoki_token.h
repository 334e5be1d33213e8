// opencryptoki's software token, made afresh with opencryptoki's own tools.
//
// opencryptoki keeps everything in fixed system folders (/etc/opencryptoki,
// /var/lib/opencryptoki, /run with its lock folder) and needs its slot
// daemon pkcsslotd. The fixture mounts empty folders of its own over those
// (only inside sptest::enter_sandbox's namespaces, where the mounts are seen
// by nobody else), writes a configuration with the software token alone,
// starts pkcsslotd, and initialises the token with pkcsconf. The destructor
// stops the daemon and takes the mounts away again.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/daemon.h"
#include "support/pkcs11_tool.h"
#include "support/temp_folder.h"

namespace sptest {

struct OpencryptokiOptions {
    std::string label = "signprobe ock";
    std::string so_pin = "12345678";
    std::string user_pin = "1234";
};

class OpencryptokiToken {
public:
    // Throws std::runtime_error, with the tools' output, when a step fails.
    explicit OpencryptokiToken(const OpencryptokiOptions& options = {});
    ~OpencryptokiToken();
    OpencryptokiToken(const OpencryptokiToken&) = delete;
    OpencryptokiToken& operator=(const OpencryptokiToken&) = delete;

    static std::string module_path();

    const std::string& label() const { return options_.label; }
    const std::string& user_pin() const { return options_.user_pin; }
    // A folder for the test's own files (keys, certificates).
    const std::filesystem::path& scratch() const { return scratch_.path(); }
    // What signprobe needs to reach exactly this token.
    std::map<std::string, std::string> env() const;
    // pkcs11-tool on this token.
    const Pkcs11Tool& tool() const { return *tool_; }
    // The token as pkcs11-tool lists it.
    PeerToken peer() const { return tool_->token(options_.label); }
    // pkcs11-tool logged in to this token as its user.
    std::string tool_logged_in(const std::vector<std::string>& args) const;

private:
    void mount_private(const std::filesystem::path& target);
    void bind_private(const std::filesystem::path& source, const std::filesystem::path& target);
    void teardown();

    OpencryptokiOptions options_;
    TempFolder scratch_;
    std::vector<std::filesystem::path> mounted_;
    std::unique_ptr<Daemon> slot_daemon_;
    std::unique_ptr<Pkcs11Tool> tool_;
};

}  // namespace sptest
