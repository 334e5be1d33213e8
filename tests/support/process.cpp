#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace sptest {

namespace {

using Clock = std::chrono::steady_clock;

// What happens after the child ended: its output is already in the pipes,
// but a pty hands it over a little later, and a grandchild may still hold a
// descriptor. Stop waiting for the ends of the streams after this long.
constexpr auto kDrainGrace = std::chrono::seconds(2);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("fcntl O_NONBLOCK");
    }
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    if (!options.clear_environment) {
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) {
                vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
            }
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : env) {
        if (entry.rfind("PATH=", 0) == 0) {
            path = entry.substr(5);
        }
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos
                                                                      : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    throw std::runtime_error("program not found in PATH: " + name);
}

void ignore_sigpipe() {
    // Writing to a child that stopped reading its input must fail with
    // EPIPE, not end the test process.
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Appends what is readable; false at end of stream (EOF, or EIO on a pty
// whose other side is gone).
bool read_some(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        return false;
    }
}

// Writes what fits; false when the reader is gone.
bool write_some(int fd, const std::string& data, std::size_t& offset) {
    while (offset < data.size()) {
        ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        return false;
    }
    return true;
}

}  // namespace

EnvOverrides env_overrides(const std::map<std::string, std::string>& values,
                           const EnvOverrides& more) {
    EnvOverrides out;
    for (const auto& [name, value] : values) {
        out[name] = value;
    }
    for (const auto& [name, value] : more) {
        out[name] = value;
    }
    return out;
}

std::string RunResult::describe() const {
    std::string text;
    if (timed_out) {
        text = "timed out and killed";
    } else if (exited) {
        text = "exit " + std::to_string(exit_code);
    } else {
        text = "signal " + std::to_string(signal);
    }
    text += "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
    if (!terminal.empty()) {
        text += "\n--- terminal ---\n" + terminal;
    }
    return text;
}

RunResult run_process(const std::vector<std::string>& argv, const EnvOverrides& env,
                      const std::optional<std::string>& stdin_bytes, bool use_pty,
                      const std::string& pty_input) {
    ProcessOptions options;
    options.env = env;
    options.stdin_bytes = stdin_bytes;
    options.use_pty = use_pty;
    options.pty_input = pty_input;
    return run_process(argv, options);
}

RunResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) {
        throw std::invalid_argument("run_process: empty argv");
    }
    if (options.use_pty && options.stdin_bytes) {
        throw std::invalid_argument("run_process: stdin is the pty; use pty_input");
    }
    if (options.stderr_on_pty && !options.use_pty) {
        throw std::invalid_argument("run_process: stderr_on_pty needs use_pty");
    }
    ignore_sigpipe();

    // Everything the child needs is prepared here: between fork and exec
    // only async-signal-safe calls are allowed.
    const std::vector<std::string> env_strings = child_environment(options);
    const std::string program = resolve_program(argv[0], env_strings);
    std::vector<char*> child_argv;
    for (const std::string& a : argv) {
        child_argv.push_back(const_cast<char*>(a.c_str()));
    }
    child_argv.push_back(nullptr);
    std::vector<char*> child_env;
    for (const std::string& e : env_strings) {
        child_env.push_back(const_cast<char*>(e.c_str()));
    }
    child_env.push_back(nullptr);
    const std::string workdir =
        options.working_directory ? options.working_directory->string() : std::string();

    Fd out_read, out_write, err_read, err_write, in_read, in_write, exec_read, exec_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    make_pipe(exec_read, exec_write);
    if (options.stdin_bytes) {
        make_pipe(in_read, in_write);
    } else if (!options.use_pty) {
        in_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in_read.valid()) {
            fail("open /dev/null");
        }
    }
    // The parent holds the terminal's other side too until the child has
    // started, so the master never sees a hang-up before the child is there.
    Fd master, slave;
    if (options.use_pty) {
        master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
            fail("posix_openpt");
        }
        char name[128];
        if (ptsname_r(master.get(), name, sizeof name) != 0) {
            fail("ptsname_r");
        }
        slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave.valid()) {
            fail(std::string("open ") + name);
        }
    }

    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // Own process group (or session, for the pty) so that a timeout
        // kills whatever the child started as well.
        if (options.use_pty) {
            setsid();
            if (ioctl(slave.get(), TIOCSCTTY, 0) != 0) {
                int e = errno;
                ssize_t ignored = ::write(exec_write.get(), &e, sizeof e);
                (void)ignored;
                _exit(127);
            }
            dup2(slave.get(), STDIN_FILENO);
        } else {
            setpgid(0, 0);
            dup2(in_read.get(), STDIN_FILENO);
        }
        dup2(out_write.get(), STDOUT_FILENO);
        dup2(options.stderr_on_pty ? slave.get() : err_write.get(), STDERR_FILENO);
        for (int fd : options.closed_descriptors) ::close(fd);
        // Descriptors the test process holds must not leak into the child.
        syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
            int e = errno;
            ssize_t ignored = ::write(exec_write.get(), &e, sizeof e);
            (void)ignored;
            _exit(127);
        }
        execve(program.c_str(), child_argv.data(), child_env.data());
        int e = errno;
        ssize_t ignored = ::write(exec_write.get(), &e, sizeof e);
        (void)ignored;
        _exit(127);
    }

    out_write.reset();
    err_write.reset();
    in_read.reset();
    exec_write.reset();
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        int status = 0;
        waitpid(pid, &status, 0);
        errno = exec_errno;
        fail("cannot start " + program);
    }
    exec_read.reset();
    slave.reset();

    RunResult result;
    set_nonblocking(out_read.get());
    set_nonblocking(err_read.get());
    std::size_t stdin_offset = 0;
    if (in_write.valid()) {
        set_nonblocking(in_write.get());
    }
    std::size_t pty_offset = 0;
    if (master.valid()) {
        set_nonblocking(master.get());
    }
    bool pty_ready = options.use_pty && !options.pty_input_after;
    // What is typed now: pty_input, then each of pty_further_inputs.
    std::string pty_text = options.pty_input;
    std::size_t further_typed = 0;
    auto prompts_shown = [&] {
        std::size_t n = 0;
        if (!options.pty_input_after || options.pty_input_after->empty()) return n;
        for (std::size_t at = result.terminal.find(*options.pty_input_after); at != std::string::npos;
             at = result.terminal.find(*options.pty_input_after, at + options.pty_input_after->size())) {
            ++n;
        }
        return n;
    };

    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> drain_until;
    bool child_done = false;
    int status = 0;

    auto send_pty_input = [&] {
        if (!result.pty_input_sent) {
            termios t{};
            if (tcgetattr(master.get(), &t) == 0) {
                result.echo_at_input = (t.c_lflag & ECHO) != 0;
            }
            result.pty_input_sent = true;
        }
        if (!write_some(master.get(), pty_text, pty_offset)) {
            pty_offset = pty_text.size();
        }
    };

    auto stop_child = [&] {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        child_done = true;
        drain_until = Clock::now() + kDrainGrace;
        in_write.reset();
    };

    for (;;) {
        if (in_write.valid() && stdin_offset >= options.stdin_bytes->size()) {
            in_write.reset();  // all sent: let the child see the end
        }
        if (pty_ready && master.valid() && pty_offset < pty_text.size()) {
            send_pty_input();
        }

        std::vector<pollfd> fds;
        auto watch = [&](const Fd& fd, short events) {
            if (fd.valid()) {
                fds.push_back(pollfd{fd.get(), events, 0});
            }
        };
        watch(out_read, POLLIN);
        watch(err_read, POLLIN);
        watch(in_write, POLLOUT);
        short master_events = POLLIN;
        if (pty_ready && pty_offset < pty_text.size()) {
            master_events = static_cast<short>(master_events | POLLOUT);
        }
        watch(master, master_events);

        bool streams_open = out_read.valid() || err_read.valid() || master.valid();
        if (child_done && (!streams_open || Clock::now() >= *drain_until)) {
            break;
        }
        if (fds.empty() && child_done) {
            break;
        }
        poll(fds.data(), static_cast<nfds_t>(fds.size()), 20);

        if (out_read.valid() && !read_some(out_read.get(), result.out)) {
            out_read.reset();
        }
        if (err_read.valid() && !read_some(err_read.get(), result.err)) {
            err_read.reset();
        }
        if (master.valid()) {
            if (!read_some(master.get(), result.terminal)) {
                master.reset();
            } else if (!pty_ready && options.pty_input_after &&
                       result.terminal.find(*options.pty_input_after) != std::string::npos) {
                // Whatever the child wrote before its prompt is in the pipe by now.
                if (out_read.valid() && !read_some(out_read.get(), result.out)) out_read.reset();
                result.out_at_input = result.out;
                if (options.before_pty_input) options.before_pty_input();
                pty_ready = true;
            } else if (pty_ready && pty_offset >= pty_text.size() &&
                       further_typed < options.pty_further_inputs.size() && prompts_shown() > further_typed + 1) {
                pty_text = options.pty_further_inputs[further_typed++];
                pty_offset = 0;
            }
        }
        if (in_write.valid() && !write_some(in_write.get(), *options.stdin_bytes, stdin_offset)) {
            in_write.reset();  // the child closed its input
        }

        if (!child_done) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                child_done = true;
                drain_until = Clock::now() + kDrainGrace;
                in_write.reset();
            } else if (options.kill_when_out_shows &&
                       result.out.find(*options.kill_when_out_shows) != std::string::npos) {
                stop_child();
            } else if (Clock::now() >= deadline) {
                result.timed_out = true;
                stop_child();
            }
        }
    }

    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace sptest
