// A program run the way an interactive shell runs a job: on a
// pseudo-terminal of its own, in a process group of its own in the
// terminal's foreground, below a session leader that plays the shell (it
// takes the terminal back when the job stops and hands it over again at fg).
// The test drives it step by step: waits for what the terminal or the
// streams show, types, sends signals, stops and continues the job, reads
// the terminal's settings from the other side, and runs tools (gcore) on the
// job while it waits.
//
// Without the shell in between, a stop would be lost: a process group whose
// parent is in another session is orphaned, and the kernel drops ^Z for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace sptest {

struct TerminalJobOptions {
    EnvOverrides env;
    std::optional<std::filesystem::path> working_directory;
    // The job may write a core (RLIMIT_CORE unlimited).
    bool allow_core = false;
    // Signals the job starts with ignored, as nohup starts a program with
    // SIGHUP ignored.
    std::vector<int> ignored_signals;
    // Each wait fails (throws) after this long without what it waits for.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// How the job changed, as its shell sees it.
struct JobState {
    bool stopped = false;
    int stop_signal = 0;
    bool exited = false;
    int exit_code = -1;
    int signal = 0;      // the signal that ended it
    bool core = false;   // it left a core
};

class TerminalJob {
public:
    TerminalJob(const std::vector<std::string>& argv, const TerminalJobOptions& options);
    ~TerminalJob();  // kills what is left of the job and its shell
    TerminalJob(const TerminalJob&) = delete;
    TerminalJob& operator=(const TerminalJob&) = delete;

    // Reads until the terminal (or standard output, or standard error) has
    // shown text since the last wait on it returned.
    void wait_for_terminal(const std::string& text);
    void wait_for_out(const std::string& text);
    void wait_for_err(const std::string& text);
    // Reads until the job stops or ends.
    JobState wait();
    // Hands the terminal back to the stopped job and continues it (SIGCONT).
    void fg();

    // Returns once the terminal has taken the bytes in: processed by its
    // line discipline under the settings of that moment (echoed or not,
    // a control character's signal sent), not still queued for it.
    void type(const std::string& bytes);
    void send(int signal);
    // The terminal's ECHO flag, read from the master side.
    bool echo() const;
    pid_t pid() const { return job_; }

    const std::string& terminal() const { return terminal_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    enum class Stream { terminal, out, err };
    void wait_for(Stream stream, const std::string& text);
    // One round of reading whatever is ready; false when nothing came
    // before the deadline.
    bool pump(std::chrono::steady_clock::time_point deadline);

    std::chrono::milliseconds timeout_;
    int master_ = -1;
    std::string terminal_name_;  // the job's side of the terminal, /dev/pts/N
    bool master_gone_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int report_fd_ = -1;   // the shell's reports: the job's pid, then its changes
    int command_fd_ = -1;  // to the shell: 'f' for fg
    pid_t shell_ = -1;
    pid_t job_ = -1;
    std::string terminal_, out_, err_;
    std::size_t seen_[3] = {0, 0, 0};
    std::vector<int> changes_;  // wait statuses reported, not yet taken
};

}  // namespace sptest
