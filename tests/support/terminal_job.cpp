#include "support/terminal_job.h"

#include "support/child_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sptest {
namespace {

using Clock = std::chrono::steady_clock;

// The shell's reports: the job's pid, then each change of the job's state.
enum Report : int { job_started = 1, job_stopped = 2, job_ended = 3 };
// Sent in a single write and far smaller than PIPE_BUF, so it reaches the pipe unbroken and pump
// can cut the stream at multiples of sizeof(Record). The value is a pid for job_started and a raw
// waitpid status for the other two kinds.
struct Record {
    int kind;
    int value;
};

// Reads errno, so it has to follow the failed call directly.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Close-on-exec keeps the ends out of other programs the test starts. The dup2 copies made for the
// job do not inherit the flag and survive its exec.
void pipe_of(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
}

void write_record(int fd, int kind, int value) {
    Record record{kind, value};
    ssize_t written = ::write(fd, &record, sizeof record);
    (void)written;
}

// The -1 makes a second call harmless and tells pump to leave the stream out.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

TerminalJob::TerminalJob(const std::vector<std::string>& argv, const TerminalJobOptions& options)
    : timeout_(options.timeout) {
    if (argv.empty() || argv[0].find('/') == std::string::npos) {
        throw std::invalid_argument("TerminalJob: the program needs its path");
    }
    signal(SIGPIPE, SIG_IGN);
    // Everything the children need is made here: after fork only
    // async-signal-safe calls.
    std::vector<std::string> env_strings = child_environment(options.env);
    std::vector<char*> child_argv;
    for (const std::string& a : argv) child_argv.push_back(const_cast<char*>(a.c_str()));
    child_argv.push_back(nullptr);
    std::vector<char*> child_env;
    for (const std::string& e : env_strings) child_env.push_back(const_cast<char*>(e.c_str()));
    child_env.push_back(nullptr);
    std::string workdir = options.working_directory ? options.working_directory->string() : std::string();
    bool allow_core = options.allow_core;
    std::vector<int> ignored = options.ignored_signals;

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    terminal_name_ = name;
    int out[2], err[2], report[2], command[2];
    pipe_of(out);
    pipe_of(err);
    pipe_of(report);
    pipe_of(command);

    shell_ = fork();
    if (shell_ < 0) fail("fork");
    if (shell_ == 0) {
        // The shell: leader of the terminal's session, deaf to the job
        // control signals as an interactive shell is.
        // Nothing outlives a test that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setsid();
        int slave = ::open(name, O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        pid_t job = fork();
        if (job == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setpgid(0, 0);
            tcsetpgrp(slave, getpid());
            signal(SIGTTOU, SIG_DFL);
            signal(SIGTTIN, SIG_DFL);
            signal(SIGTSTP, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            for (int ignored_signal : ignored) signal(ignored_signal, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (allow_core) {
                rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
                setrlimit(RLIMIT_CORE, &unlimited);
            }
            dup2(slave, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            syscall(SYS_close_range, 3U, ~0U, 0U);
            if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
            execve(child_argv[0], child_argv.data(), child_env.data());
            _exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (job < 0) _exit(126);
        setpgid(job, job);
        tcsetpgrp(slave, job);
        write_record(report[1], job_started, job);
        for (;;) {
            int status = 0;
            if (waitpid(job, &status, WUNTRACED) < 0) {
                if (errno == EINTR) continue;
                _exit(125);
            }
            if (WIFSTOPPED(status)) {
                tcsetpgrp(slave, getpgrp());
                write_record(report[1], job_stopped, status);
                char c = 0;
                if (::read(command[0], &c, 1) != 1) _exit(0);
                tcsetpgrp(slave, job);
                kill(-job, SIGCONT);
                continue;
            }
            write_record(report[1], job_ended, status);
            _exit(0);
        }
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    ::close(command[0]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    report_fd_ = report[0];
    command_fd_ = command[1];
    set_nonblocking(master_);
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    set_nonblocking(report_fd_);
    auto deadline = Clock::now() + timeout_;
    while (job_ < 0) {
        if (!pump(deadline)) throw std::runtime_error("TerminalJob: the job did not start");
    }
}

TerminalJob::~TerminalJob() {
    if (job_ > 0) {
        // The group takes the job's own children along, as long as they stayed in it.
        kill(-job_, SIGKILL);
        kill(job_, SIGKILL);
    }
    if (shell_ > 0) {
        kill(shell_, SIGKILL);
        int status = 0;
        waitpid(shell_, &status, 0);
    }
    close_fd(master_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(report_fd_);
    close_fd(command_fd_);
}

// True means the caller should check its condition and call again, not that data came: an
// interrupted poll returns true as well. False also comes back when no descriptor is left to read.
bool TerminalJob::pump(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    for (int fd : {master_gone_ ? -1 : master_, out_fd_, err_fd_, report_fd_}) {
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    // The cast truncates, so 0.8 ms left becomes 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || fds.empty()) return false;
    int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    if (!master_gone_ && !read_some(master_, terminal_)) {
        // The other side is gone (EIO): the terminal's settings stay readable
        // while the master is open, so it is kept, just not polled.
        master_gone_ = true;
    }
    // The shell and the test both closed their write ends after the forks, so the stream ends when
    // the job and whatever inherited it are gone.
    if (out_fd_ >= 0 && !read_some(out_fd_, out_)) close_fd(out_fd_);
    if (err_fd_ >= 0 && !read_some(err_fd_, err_)) close_fd(err_fd_);
    if (report_fd_ >= 0) {
        std::string records;
        bool open = read_some(report_fd_, records);
        // A quick job can deliver its start and its end in one read: with 4-byte ints that is 16
        // bytes, taken at offsets 0 and 8. memcpy is used because the string's bytes need not be
        // aligned for a Record.
        for (std::size_t at = 0; at + sizeof(Record) <= records.size(); at += sizeof(Record)) {
            Record record;
            std::memcpy(&record, records.data() + at, sizeof record);
            if (record.kind == job_started) {
                job_ = record.value;
            } else {
                // Stops and ends are queued alike; wait tells them apart from the status itself.
                changes_.push_back(record.value);
            }
        }
        if (!open) close_fd(report_fd_);
    }
    return true;
}

void TerminalJob::wait_for(Stream stream, const std::string& text) {
    const std::string& shown = stream == Stream::terminal ? terminal_ : stream == Stream::out ? out_ : err_;
    // Each stream keeps its own mark just past the last match. With "PIN: PIN: " shown, a first
    // wait for "PIN: " moves it from 0 to 5 and a second to 10, so one prompt never satisfies two
    // waits. Text before a match is passed over as well.
    std::size_t& seen = seen_[static_cast<int>(stream)];
    auto deadline = Clock::now() + timeout_;
    for (;;) {
        std::size_t at = shown.find(text, seen);
        if (at != std::string::npos) {
            seen = at + text.size();
            return;
        }
        if (!pump(deadline)) {
            throw std::runtime_error("TerminalJob: never shown: " + text + "\n--- terminal ---\n" + terminal_ +
                                     "\n--- stdout ---\n" + out_ + "\n--- stderr ---\n" + err_);
        }
    }
}

void TerminalJob::wait_for_terminal(const std::string& text) { wait_for(Stream::terminal, text); }
void TerminalJob::wait_for_out(const std::string& text) { wait_for(Stream::out, text); }
void TerminalJob::wait_for_err(const std::string& text) { wait_for(Stream::err, text); }

JobState TerminalJob::wait() {
    // The same deadline covers the draining after an end. Running out there does not throw, so a
    // surviving child that holds a pipe open only delays the return.
    auto deadline = Clock::now() + timeout_;
    while (changes_.empty()) {
        if (!pump(deadline)) throw std::runtime_error("TerminalJob: the job neither stopped nor ended");
    }
    // Oldest first: a stop and an end that are both queued come out in two calls.
    int status = changes_.front();
    changes_.erase(changes_.begin());
    JobState state;
    if (WIFSTOPPED(status)) {
        state.stopped = true;
        state.stop_signal = WSTOPSIG(status);
        return state;
    }
    state.exited = WIFEXITED(status);
    // For a job killed by a signal exit_code stays -1.
    if (state.exited) state.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        state.signal = WTERMSIG(status);
        state.core = WCOREDUMP(status);
    }
    // What the job wrote before it ended is all in its pipes.
    while ((out_fd_ >= 0 || err_fd_ >= 0) && pump(deadline)) {
    }
    // From here send does nothing and the destructor leaves the pid alone, since the system may
    // have given it to another process.
    job_ = -1;
    return state;
}

void TerminalJob::fg() {
    char c = 'f';
    if (::write(command_fd_, &c, 1) != 1) fail("TerminalJob: fg");
}

void TerminalJob::type(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            fail("TerminalJob: typing");
        }
    }
    // What the master is given waits in the terminal's buffer for a kernel
    // worker to hand it to the line discipline, which may come after the
    // test's next step: a signal whose handler turns the echo back on would
    // then see the typed bytes echoed. A poll of the job's side runs the
    // worker's pending work to its end. (A terminal already gone has
    // nothing left to take the bytes.)
    int terminal = ::open(terminal_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal < 0) return;
    pollfd taken{terminal, POLLIN, 0};
    while (::poll(&taken, 1, 0) < 0 && errno == EINTR) {
    }
    ::close(terminal);
}

// Goes to the job's process alone, not to its group.
void TerminalJob::send(int signal) {
    if (job_ > 0) kill(job_, signal);
}

bool TerminalJob::echo() const {
    termios t{};
    // On Linux the master reports the settings the job made on the slave side.
    if (tcgetattr(master_, &t) != 0) throw std::runtime_error("TerminalJob: tcgetattr on the terminal failed");
    return (t.c_lflag & ECHO) != 0;
}

}  // namespace sptest
