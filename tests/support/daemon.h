// A daemon a test starts and stops itself: it runs in the foreground as a
// child of the test, its output goes to a log file kept for failure
// messages, and the destructor ends it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace sptest {

struct DaemonOptions {
    // A daemon logging to `log`, with nothing else set.
    static DaemonOptions logging_to(std::filesystem::path log) {
        DaemonOptions options;
        options.log = std::move(log);
        return options;
    }
    DaemonOptions& with_descriptor(int target, int source) {
        descriptors.emplace_back(target, source);
        return *this;
    }
    DaemonOptions& with_env(const std::string& name, const std::string& value) {
        env[name] = value;
        return *this;
    }

    EnvOverrides env;
    // Standard output and error, appended.
    std::filesystem::path log;
    // {descriptor in the daemon, descriptor here}: handed over open, e.g. a
    // socket the test bound and listens on, so clients never race the start.
    std::vector<std::pair<int, int>> descriptors;
};

class Daemon {
public:
    // Throws std::runtime_error when the process cannot be forked.
    Daemon(std::string name, const std::vector<std::string>& argv, const DaemonOptions& options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    // False once it has ended (it is then reaped).
    bool running();
    // SIGTERM, then SIGKILL if it has not ended a while later; waits for it.
    void stop();
    // "tpm2-abrmd exited 1; its log:\n..."
    std::string describe();

    // Asks ready() again and again until it answers true. Throws, with the
    // log, when the daemon ends first or when `limit` passes: a start-up
    // that never completes must fail the test, not hang it.
    void wait_until(const std::function<bool()>& ready, const std::string& what,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::string name_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace sptest
