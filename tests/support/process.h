// Runs a program the way a user would and keeps everything it wrote: the
// report on standard output, the diagnostics on standard error and, when it
// runs on a pseudo-terminal, what it showed on the terminal.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sptest {

// Variable name -> value; std::nullopt removes the variable from the child.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// Merges several sources of overrides (e.g. TokenFolder::env() and a PIN).
EnvOverrides env_overrides(const std::map<std::string, std::string>& values,
                           const EnvOverrides& more = {});

struct ProcessOptions {
    EnvOverrides env;
    // Start from an empty environment instead of this process' one.
    bool clear_environment = false;
    // Bytes fed to standard input, which is then closed. Unset: /dev/null.
    std::optional<std::string> stdin_bytes;
    // Standard input becomes a pseudo-terminal that is also the child's
    // controlling terminal (its own session), so /dev/tty reaches it.
    bool use_pty = false;
    // Typed into the terminal (use_pty only): at once, or, when
    // pty_input_after is set, as soon as the terminal shows that text, so
    // the program has had the chance to turn echo off first.
    std::string pty_input;
    std::optional<std::string> pty_input_after;
    // Typed one by one after pty_input, each when the terminal has shown
    // pty_input_after once more: answers to one prompt after another.
    std::vector<std::string> pty_further_inputs;
    // Runs once the terminal has shown pty_input_after, just before the
    // input is typed: for changes made while the program waits.
    std::function<void()> before_pty_input;
    // Standard error is the terminal too (use_pty only): what it writes
    // lands in RunResult::terminal, not in err.
    bool stderr_on_pty = false;
    // The child is killed (SIGKILL) as soon as its standard output shows
    // this text: a run stopped while it waits, as a user would stop it.
    std::optional<std::string> kill_when_out_shows;
    // Standard descriptors (0, 1, 2) the child starts with closed, as a
    // caller that closed them would start it.
    std::vector<int> closed_descriptors;
    std::optional<std::filesystem::path> working_directory;
    // The child (and its process group) is killed when it runs longer.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

struct RunResult {
    std::string out;       // standard output, bytes as written
    std::string err;       // standard error
    std::string terminal;  // what reached the pty (echo included, "\n" as "\r\n")

    bool exited = false;   // ended by exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;        // the signal that ended it, when !exited
    bool timed_out = false;

    bool pty_input_sent = false;
    // Whether the terminal had ECHO on at the moment pty_input was sent.
    std::optional<bool> echo_at_input;
    // Standard output as it stood when the terminal showed pty_input_after:
    // what the program had written out before it asked.
    std::optional<std::string> out_at_input;

    // "exit 1" / "signal 11" / "timed out", then the captured streams; for
    // assertion messages.
    std::string describe() const;
};

// argv[0] without a '/' is searched in the child's PATH. Throws
// std::runtime_error when the program cannot be started at all.
RunResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

RunResult run_process(const std::vector<std::string>& argv, const EnvOverrides& env = {},
                      const std::optional<std::string>& stdin_bytes = std::nullopt,
                      bool use_pty = false, const std::string& pty_input = {});

}  // namespace sptest
