// The sandbox's promise: whatever way a test ends, the daemons it started
// end with it. This executable runs itself again, in namespaces of its own
// inside the ones it runs in, with every daemon of the fixtures started, and
// ends that run by a crash or by killing it from outside.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/daemon.h"
#include "support/opencryptoki_token.h"
#include "support/process.h"
#include "support/temp_folder.h"
#include "support/tpm_token.h"

namespace {

using namespace sptest;

constexpr const char* kNamespaceLine = "namespaces: ";

std::string namespace_of(const std::string& pid, const char* kind) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, error).string();
}

// Processes this one sees that are in the pid or mount namespace given.
std::vector<std::string> processes_in(const std::string& pid_namespace, const std::string& mount_namespace) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (namespace_of(pid, "pid") == pid_namespace || namespace_of(pid, "mnt") == mount_namespace) {
            std::ifstream command("/proc/" + pid + "/cmdline");
            std::string text;
            std::getline(command, text, '\0');
            found.push_back(pid + " " + text);
        }
    }
    return found;
}

// What the run printed of its namespaces: "pid:[...] mnt:[...]".
std::pair<std::string, std::string> namespaces_from(const std::string& out) {
    std::size_t at = out.find(kNamespaceLine);
    if (at == std::string::npos) return {};
    std::istringstream line(out.substr(at + std::string(kNamespaceLine).size()));
    std::pair<std::string, std::string> names;
    line >> names.first >> names.second;
    return names;
}

// The run the test below makes of itself: every daemon of the fixtures
// running, the namespaces said, then the end it is told.
[[noreturn]] void start_every_daemon_then_end(const std::string& end) {
    OpencryptokiToken opencryptoki;
    TpmToken tpm;
    std::printf("%s%s %s\n", kNamespaceLine, namespace_of("self", "pid").c_str(), namespace_of("self", "mnt").c_str());
    std::fflush(stdout);
    if (end == "crash") std::abort();
    for (;;) pause();  // until killed
}

TEST(Sandbox, DaemonsEndWithTheTestWhateverItsEnd) {
    if (const char* end = std::getenv("SIGNPROBE_TEST_END"); end != nullptr) start_every_daemon_then_end(end);
    std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=Sandbox.DaemonsEndWithTheTestWhateverItsEnd"};
    // The run makes namespaces of its own only where it is not in any yet.
    EnvOverrides env = {{"SIGNPROBE_TEST_SANDBOX", std::nullopt}};

    // A crash of the test itself.
    env["SIGNPROBE_TEST_END"] = "crash";
    RunResult crashed = run_process(argv, env);
    EXPECT_FALSE(crashed.exited && crashed.exit_code == 0) << crashed.describe();
    auto [pid_ns, mount_ns] = namespaces_from(crashed.out);
    ASSERT_FALSE(pid_ns.empty()) << crashed.describe();
    EXPECT_EQ(processes_in(pid_ns, mount_ns), std::vector<std::string>{});

    // Killed from outside, as a test runner's timeout does.
    TempFolder folder("sandbox");
    env["SIGNPROBE_TEST_END"] = "wait";
    DaemonOptions options = DaemonOptions::logging_to(folder.path() / "run.log");
    options.env = env;
    Daemon run("the waiting run", argv, options);
    std::string log;
    run.wait_until(
        [&] {
            std::ifstream in(folder.path() / "run.log");
            log.assign(std::istreambuf_iterator<char>(in), {});
            std::size_t line = log.find(kNamespaceLine);
            return line != std::string::npos && log.find('\n', line) != std::string::npos;
        },
        "the run's daemons", std::chrono::seconds(60));
    std::tie(pid_ns, mount_ns) = namespaces_from(log);
    ASSERT_FALSE(processes_in(pid_ns, mount_ns).empty()) << "the daemons run until the kill";
    kill(run.pid(), SIGKILL);
    run.stop();
    // The kernel takes the namespace's processes down once its first one is
    // gone; that one goes right after the run, not with it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_in(pid_ns, mount_ns).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(processes_in(pid_ns, mount_ns), std::vector<std::string>{});
}

}  // namespace
