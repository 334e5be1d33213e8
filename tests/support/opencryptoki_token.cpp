#include "support/opencryptoki_token.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/files.h"
#include "support/sandbox.h"
#include "support/token_tools.h"

#ifndef SIGNPROBE_TEST_OPENCRYPTOKI_MODULE
#define SIGNPROBE_TEST_OPENCRYPTOKI_MODULE "/usr/lib/x86_64-linux-gnu/pkcs11/libopencryptoki.so"
#endif
// By full path: /usr/sbin is not in an ordinary user's PATH.
#ifndef SIGNPROBE_TEST_PROGRAM_pkcsslotd
#define SIGNPROBE_TEST_PROGRAM_pkcsslotd "/usr/sbin/pkcsslotd"
#endif
#ifndef SIGNPROBE_TEST_PROGRAM_pkcsconf
#define SIGNPROBE_TEST_PROGRAM_pkcsconf "/usr/sbin/pkcsconf"
#endif

namespace sptest {
namespace {

// The slot the configuration gives the software token, and the SO PIN a
// fresh opencryptoki token has until it is changed.
constexpr const char* kSlot = "0";
constexpr const char* kFactorySoPin = "87654321";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// opencryptoki refuses folders and files that its group may not use.
void make_group_folder(const std::filesystem::path& path, gid_t group) {
    std::filesystem::create_directories(path);
    if (chown(path.c_str(), 0, group) != 0 || chmod(path.c_str(), 0770) != 0) fail("chown " + path.string());
}

gid_t pkcs11_group() {
    const group* g = getgrnam("pkcs11");
    if (g == nullptr) throw std::runtime_error("no pkcs11 group: is opencryptoki installed (scripts/install-deps)?");
    return g->gr_gid;
}

// Whether this user namespace has an id for the group (the first one maps
// them all; the sandbox's, made without root, only the user's own).
bool group_is_mapped(gid_t gid) {
    std::ifstream map("/proc/self/gid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count) {
        if (gid >= inside && gid - inside < count) return true;
    }
    return false;
}

// /etc/group with the pkcs11 group given another id, the rest as it is.
std::string group_file_with_pkcs11_as(gid_t gid) {
    std::ifstream in("/etc/group");
    std::string text, line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind("pkcs11:", 0) == 0) {
            std::size_t id = line.find(':', 7);
            std::size_t end = id == std::string::npos ? id : line.find(':', id + 1);
            if (end == std::string::npos) throw std::runtime_error("unreadable pkcs11 line in /etc/group: " + line);
            line = line.substr(0, id + 1) + std::to_string(gid) + line.substr(end);
            found = true;
        }
        text += line + "\n";
    }
    if (!found) throw std::runtime_error("no pkcs11 group in /etc/group: is opencryptoki installed (scripts/install-deps)?");
    return text;
}

}  // namespace

std::string OpencryptokiToken::module_path() { return SIGNPROBE_TEST_OPENCRYPTOKI_MODULE; }

void OpencryptokiToken::bind_private(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + target.string());
    mounted_.push_back(target);
}

void OpencryptokiToken::mount_private(const std::filesystem::path& target) {
    if (!std::filesystem::is_directory(target)) {
        throw std::runtime_error(target.string() + " is missing: is opencryptoki installed (scripts/install-deps)?");
    }
    if (mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        fail("mount " + target.string());
    }
    mounted_.push_back(target);
}

namespace {

// Mounting over the system's folders is only ever done where no one else
// sees it: checked before anything is made.
const OpencryptokiOptions& sandboxed(const OpencryptokiOptions& options) {
    if (!in_sandbox()) throw std::runtime_error("OpencryptokiToken needs sptest::enter_sandbox in main");
    return options;
}

}  // namespace

OpencryptokiToken::OpencryptokiToken(const OpencryptokiOptions& options)
    : options_(sandboxed(options)), scratch_("ock") {
    try {
        gid_t group = pkcs11_group();
        // In a user namespace made without root the pkcs11 group has no id:
        // there pkcsslotd, the token library and this fixture find it under
        // the one group id the namespace has, through a private /etc/group.
        if (!group_is_mapped(group)) {
            group = getegid();
            write_binary_file(scratch() / "group", group_file_with_pkcs11_as(group));
            bind_private(scratch() / "group", "/etc/group");
        }
        // pkcsslotd's socket and pid file live in /run itself, its locks in
        // /run/lock (/var/lock), its tokens in /var/lib, its slots in /etc,
        // its log folder in /var/log (which no package makes: pkcsslotd
        // makes it when it may, and would leave it on the machine).
        mount_private("/run");
        mount_private("/var/lib/opencryptoki");
        mount_private("/etc/opencryptoki");
        mount_private("/var/log");
        make_group_folder("/var/log/opencryptoki", group);
        make_group_folder("/run/lock/opencryptoki", group);
        make_group_folder("/run/lock/opencryptoki/swtok", group);
        make_group_folder("/var/lib/opencryptoki", group);
        make_group_folder("/var/lib/opencryptoki/swtok", group);
        make_group_folder("/var/lib/opencryptoki/swtok/TOK_OBJ", group);
        std::ofstream("/etc/opencryptoki/opencryptoki.conf")
            << "version opencryptoki-3.1\n\nslot " << kSlot << "\n{\nstdll = libpkcs11_sw.so\n}\n";

        slot_daemon_ = std::make_unique<Daemon>("pkcsslotd",
                                                std::vector<std::string>{SIGNPROBE_TEST_PROGRAM_pkcsslotd, "-f"},
                                                DaemonOptions::logging_to(scratch() / "pkcsslotd.log"));
        // It writes its pid file once its socket listens.
        slot_daemon_->wait_until(
            [] {
                std::error_code ignored;
                return std::filesystem::exists("/run/pkcsslotd.socket") &&
                       std::filesystem::file_size("/run/pkcsslotd.pid", ignored) > 0;
            },
            "pkcsslotd start");

        run_checked({SIGNPROBE_TEST_PROGRAM_pkcsconf, "-I", "-c", kSlot, "-S", kFactorySoPin}, {}, options_.label + "\n");
        run_checked({SIGNPROBE_TEST_PROGRAM_pkcsconf, "-P", "-c", kSlot, "-S", kFactorySoPin, "-n", options_.so_pin});
        run_checked({SIGNPROBE_TEST_PROGRAM_pkcsconf, "-u", "-c", kSlot, "-S", options_.so_pin, "-n", options_.user_pin});
        tool_ = std::make_unique<Pkcs11Tool>(module_path());
    } catch (...) {
        teardown();
        throw;
    }
}

OpencryptokiToken::~OpencryptokiToken() { teardown(); }

void OpencryptokiToken::teardown() {
    tool_.reset();
    slot_daemon_.reset();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
}

std::map<std::string, std::string> OpencryptokiToken::env() const {
    std::map<std::string, std::string> env = {{"SIGNPROBE_MODULE", module_path()}};
    unwind_into_module_frames(env);
    return env;
}

std::string OpencryptokiToken::tool_logged_in(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--token-label", options_.label, "--login", "--pin", options_.user_pin};
    all.insert(all.end(), args.begin(), args.end());
    return tool_->run(all);
}

}  // namespace sptest
