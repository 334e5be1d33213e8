/*
 * Forks a program, points its standard streams at /dev/null and a log file, and follows it until
 * it is reaped. Its state flows through running(), which polls waitpid, stores the exit status and
 * sets pid_ to -1; stop(), describe() and wait_until() build on it. The child's side is
 * exec_child, which ends in execvp or _exit and so never returns into the test's code.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sptest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);

// Once descriptor 2 is the log, the message lands there, so a missing program shows in describe()
// as "exited 127" with the "cannot run" line. _exit skips the exit handlers copied from the test
// process.
[[noreturn]] void child_fails(const std::string& what) {
    std::string line = what + ": " + std::strerror(errno) + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
    _exit(127);
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const DaemonOptions& options) {
    int log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) _exit(127);
    if (dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(127);
    // Moved out of the way first, so that one target never overwrites
    // another's source.
    std::vector<std::pair<int, int>> moved;
    for (auto [target, source] : options.descriptors) {
        int copy = fcntl(source, F_DUPFD_CLOEXEC, 100);
        if (copy < 0) child_fails("moving a descriptor");
        moved.emplace_back(target, copy);
    }
    // With {3, 4} and {4, 3} the sources are first copied to, say, 100 and 101, then put on 3 and
    // 4, which swaps them. dup2 leaves close-on-exec off on the target, so that one survives
    // execvp while the copies close.
    for (auto [target, copy] : moved) {
        if (dup2(copy, target) < 0) child_fails("handing over a descriptor");
    }
    // Done before execvp, which searches the PATH of this changed environment.
    for (const auto& [name, value] : options.env) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    child_fails("cannot run " + argv[0]);
}

}  // namespace

Daemon::Daemon(std::string name, const std::vector<std::string>& argv, const DaemonOptions& options)
    : name_(std::move(name)), log_(options.log) {
    if (argv.empty()) throw std::invalid_argument("Daemon without a program");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork for " + name_ + ": " + std::strerror(errno));
    if (pid_ == 0) exec_child(argv, options);
}

Daemon::~Daemon() { stop(); }

bool Daemon::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0) return true;
    if (got == pid_) status_ = status;
    // Also reached when waitpid fails. With pid_ at -1, a later stop() cannot signal a process
    // that has since been given the same number.
    pid_ = -1;
    return false;
}

void Daemon::stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + kStopGrace;
    while (running()) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so a blocking wait is enough; an interrupting signal only
            // makes it start again.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

std::string Daemon::describe() {
    std::string state = "is running";
    if (!running()) {
        if (WIFEXITED(status_)) {
            state = "exited " + std::to_string(WEXITSTATUS(status_));
        } else if (WIFSIGNALED(status_)) {
            state = "ended by signal " + std::to_string(WTERMSIG(status_));
        } else {
            state = "ended";
        }
    }
    std::ifstream in(log_);
    std::stringstream log;
    log << in.rdbuf();
    return name_ + " " + state + "; its log:\n" + log.str();
}

void Daemon::wait_until(const std::function<bool()>& ready, const std::string& what,
                        std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!ready()) {
        // ready() is asked before this, so a limit of zero still gets one try, and a daemon that
        // died is reported at once instead of after the full limit.
        if (!running()) throw std::runtime_error(what + ": " + describe());
        if (Clock::now() >= deadline) throw std::runtime_error(what + ": not ready in time; " + describe());
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace sptest
