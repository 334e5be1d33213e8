#include "support/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sptest {
namespace {

constexpr const char* kMarker = "SIGNPROBE_TEST_SANDBOX";

volatile pid_t forward_to = 0;

void forward_signal(int signal) {
    if (forward_to > 0) kill(forward_to, signal);
}

void forward_signals_to(pid_t child) {
    forward_to = child;
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Inside the new namespaces nothing can be thrown to a caller that would
// still make sense of it: say why on standard error and end.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    _exit(1);
}

void write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error(std::string("sandbox: writing ") + path + ": " + std::strerror(errno));
    }
    close(fd);
}

void bring_loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &request) != 0) die("reading the loopback's flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0) die("bringing the loopback up");
    close(s);
}

// The namespaces; without root a user namespace gives the rights inside the
// others, the user mapped as root.
void make_namespaces() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        throw std::runtime_error(std::string("sandbox: cannot make the namespaces: ") +
                                 std::strerror(errno));
    }
    if (uid != 0) {
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
}

// The tests' temporary files go to a tmpfs of their own, mounted on a
// fresh folder rather than over /tmp: the build tree (and so the programs
// under test) may itself live under /tmp.
std::string make_private_tmp() {
    const char* parent_tmp = std::getenv("TMPDIR");
    std::string private_tmp = std::string(parent_tmp != nullptr && *parent_tmp != '\0' ? parent_tmp : "/tmp") +
                              "/signprobe-sandbox.XXXXXX";
    if (mkdtemp(private_tmp.data()) == nullptr) {
        throw std::runtime_error(std::string("sandbox: cannot make a temporary folder: ") + std::strerror(errno));
    }
    return private_tmp;
}

// The process outside the pid namespace: waits for its first process, then
// lets the tmpfs go (it shares the tests' mount namespace) and removes the
// folder under it.
[[noreturn]] void wait_outside(pid_t first, const std::string& private_tmp) {
    forward_signals_to(first);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    umount2(private_tmp.c_str(), MNT_DETACH);
    rmdir(private_tmp.c_str());
    _exit(exit_status(status));
}

// In the namespace's first process: private mounts, its own /proc, the
// temporary folder and /dev/shm, the loopback.
void set_up_inside(const std::string& private_tmp) {
    // The first process goes when the waiting parent goes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making mounts private");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("mounting /proc");
    if (mount("tmpfs", private_tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        die("mounting the temporary folder");
    }
    // POSIX shared memory has no namespace of its own but its folder.
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) die("mounting /dev/shm");
    setenv("TMPDIR", private_tmp.c_str(), 1);
    setenv(kMarker, "1", 1);
    bring_loopback_up();
}

// Orphaned daemons come to the first process: it reaps them until the tests
// end. Its end then ends every process left in the namespace.
[[noreturn]] void reap_until(pid_t tests) {
    forward_signals_to(tests);
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, 0);
        if (ended == tests) _exit(exit_status(status));
        if (ended < 0 && errno != EINTR) _exit(1);
    }
}

}  // namespace

bool in_sandbox() {
    const char* marker = std::getenv(kMarker);
    return marker != nullptr && std::strcmp(marker, "1") == 0;
}

void enter_sandbox(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
    }
    if (in_sandbox()) return;

    make_namespaces();
    std::string private_tmp = make_private_tmp();
    std::fflush(nullptr);
    pid_t first = fork();
    if (first < 0) throw std::runtime_error(std::string("sandbox: fork: ") + std::strerror(errno));
    if (first > 0) wait_outside(first, private_tmp);

    set_up_inside(private_tmp);
    pid_t tests = fork();
    if (tests < 0) die("fork");
    if (tests == 0) return;
    reap_until(tests);
}

}  // namespace sptest
