/*
 * Starts a child program with its streams on pipes or a pseudo-terminal, feeds it input and
 * collects what it writes until it has ended. The options are checked and the argument and
 * environment arrays built before the fork, so the child makes little more than system calls
 * before execve. A close-on-exec pipe tells the parent whether the program started: an errno
 * arrives on failure, end of file on success. From then on a single poll loop in the parent does
 * the typing, reading, waiting and killing. Descriptors are held by owners that close them, and in
 * several places closing one at the right moment is what lets the other side see the end of a
 * stream.
 */
#include "support/process.h"

#include "support/child_io.h"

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

namespace sptest {

namespace {

using Clock = std::chrono::steady_clock;

// What happens after the child ended: its output is already in the pipes,
// but a pty hands it over a little later, and a grandchild may still hold a
// descriptor. Stop waiting for the ends of the streams after this long.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// Sole owner of a descriptor, with -1 for none. It moves but does not copy, so a descriptor is not
// closed twice; the code below also uses valid() to tell whether a stream is still open.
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

// Reads errno, so it must be called before anything else can change it. A caller holding an error
// from elsewhere puts it into errno first, as wait_for_exec does.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec is set at creation. The start report depends on it: a successful execve closes
    // the child's write end, and the parent's read then returns 0.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// A name with a slash is used as given. Otherwise the PATH comes from the child's environment, not
// this process', with a fixed list when there is none.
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
        // An empty PATH entry means the current directory: "/bin::/opt" is tried as /bin, then
        // ".", then /opt.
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

// Writes what fits; false when the reader is gone.
bool write_some(int fd, const std::string& data, std::size_t& offset) {
    // The offset carries over between calls. If the reader takes 4 of 10 bytes and is then full,
    // the offset is 4 and the result true; the next call goes on from the fifth byte.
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
    // Applied second, so `more` wins for a name in both: PIN=1 in `values` and std::nullopt in
    // `more` leaves PIN removed from the child.
    for (const auto& [name, value] : more) {
        out[name] = value;
    }
    return out;
}

std::string RunResult::describe() const {
    std::string text;
    // Tested first, because a run that timed out was also ended by SIGKILL and would otherwise
    // read as "signal 9".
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

namespace {

// Runs before any descriptor or process exists, so a contradictory set of options costs nothing to
// refuse.
void check_options(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) {
        throw std::invalid_argument("run_process: empty argv");
    }
    if (options.use_pty && options.stdin_bytes) {
        throw std::invalid_argument("run_process: stdin is the pty; use pty_input");
    }
    if (options.stderr_on_pty && !options.use_pty) {
        throw std::invalid_argument("run_process: stderr_on_pty needs use_pty");
    }
}

// Everything the child needs, prepared before the fork: between fork and
// exec only async-signal-safe calls are allowed.
struct ChildImage {
    // Declared before `program`, whose initializer searches these strings for PATH; members are
    // initialized in declaration order.
    std::vector<std::string> env_strings;
    std::string program;
    std::vector<char*> argv;
    std::vector<char*> env;
    std::string workdir;

    ChildImage(const std::vector<std::string>& arguments, const ProcessOptions& options)
        : env_strings(child_environment(options.env, options.clear_environment)),
          program(resolve_program(arguments[0], env_strings)) {
        for (const std::string& a : arguments) {
            // The pointers refer to the caller's strings, and those in `env` to env_strings, so
            // both must stay alive and unchanged until execve. argv[0] stays as the caller wrote
            // it; the resolved path goes to execve separately.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (const std::string& e : env_strings) {
            env.push_back(const_cast<char*>(e.c_str()));
        }
        env.push_back(nullptr);
        if (options.working_directory) {
            workdir = options.working_directory->string();
        }
    }
};

// Both ends of every stream between the test and the child.
struct Streams {
    Fd out_read, out_write, err_read, err_write, in_read, in_write, exec_read, exec_write;
    // The parent holds the terminal's other side too until the child has
    // started, so the master never sees a hang-up before the child is there.
    Fd master, slave;

    explicit Streams(const ProcessOptions& options) {
        make_pipe(out_read, out_write);
        make_pipe(err_read, err_write);
        make_pipe(exec_read, exec_write);
        if (options.stdin_bytes) {
            make_pipe(in_read, in_write);
        } else if (!options.use_pty) {
            // A child that reads its input gets end of file at once instead of taking the test's
            // own.
            in_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!in_read.valid()) {
                fail("open /dev/null");
            }
        }
        if (options.use_pty) {
            open_pty();
        }
    }

    void open_pty() {
        // O_NOCTTY keeps the terminal from becoming the test process' controlling terminal. The
        // slave can be opened once unlockpt has succeeded.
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
};

// In the child: tells the parent why it could not start, and ends.
[[noreturn]] void child_failed(const Streams& streams) {
    int e = errno;
    // An int is far below the size a pipe writes atomically, so the parent reads a whole errno or
    // none.
    ssize_t ignored = ::write(streams.exec_write.get(), &e, sizeof e);
    (void)ignored;
    // _exit rather than exit: the forked copy must not run the parent's exit handlers or flush its
    // buffered output a second time.
    _exit(127);
}

// In the child, after the fork: its streams, then the program.
[[noreturn]] void become_child(const ChildImage& image, const Streams& streams, const ProcessOptions& options) {
    // Own process group (or session, for the pty) so that a timeout
    // kills whatever the child started as well.
    if (options.use_pty) {
        // Has to come before TIOCSCTTY, since only a session leader without a terminal can take
        // one as its controlling terminal.
        setsid();
        if (ioctl(streams.slave.get(), TIOCSCTTY, 0) != 0) {
            child_failed(streams);
        }
        dup2(streams.slave.get(), STDIN_FILENO);
    } else {
        setpgid(0, 0);
        dup2(streams.in_read.get(), STDIN_FILENO);
    }
    dup2(streams.out_write.get(), STDOUT_FILENO);
    dup2(options.stderr_on_pty ? streams.slave.get() : streams.err_write.get(), STDERR_FILENO);
    // Done after the dup2 calls, which would otherwise open 0, 1 or 2 again.
    for (int fd : options.closed_descriptors) ::close(fd);
    // Descriptors the test process holds must not leak into the child.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // An ignored signal stays ignored across execve, so without this the program would inherit the
    // setting from ignore_sigpipe. The blocked-signal mask is inherited too and is cleared next.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failure here reaches the parent as "cannot start", just as a failed execve does.
    if (!image.workdir.empty() && chdir(image.workdir.c_str()) != 0) {
        child_failed(streams);
    }
    execve(image.program.c_str(), image.argv.data(), image.env.data());
    // Reached only when execve failed, as it does not return on success.
    child_failed(streams);
}

// In the parent: the child's ends closed, and the exec's outcome read; a
// child that could not start is an exception.
void wait_for_exec(pid_t pid, Streams& streams, const std::string& program) {
    // While the parent kept its own copies of the write ends, its reads would never see the end of
    // a stream. For exec_write this matters at once: the read below would block forever after a
    // successful start.
    streams.out_write.reset();
    streams.err_write.reset();
    streams.in_read.reset();
    streams.exec_write.reset();
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(streams.exec_read.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        int status = 0;
        // The child has already given up, so it is reaped here before the exception leaves; no
        // Exchange will exist to do it.
        waitpid(pid, &status, 0);
        errno = exec_errno;
        fail("cannot start " + program);
    }
    streams.exec_read.reset();
    // The child holds the terminal itself by now. A copy kept here would hide the hang-up from the
    // master when the child ends.
    streams.slave.reset();
}

// The parent's side of a started child: its input fed, its outputs read,
// until it has ended and its streams are drained (or the grace is over).
class Exchange {
public:
    // Keeps references to the streams and options, which must outlive it. The parent's ends become
    // non-blocking so that one full or silent stream cannot stall the others; the child's pipe
    // ends are separate and keep blocking. The timeout counts from here, after the program has
    // started.
    Exchange(pid_t pid, Streams& streams, const ProcessOptions& options)
        : pid_(pid),
          streams_(streams),
          options_(options),
          pty_text_(options.pty_input),
          pty_ready_(options.use_pty && !options.pty_input_after),
          deadline_(Clock::now() + options.timeout) {
        set_nonblocking(streams_.out_read.get());
        set_nonblocking(streams_.err_read.get());
        if (streams_.in_write.valid()) {
            set_nonblocking(streams_.in_write.get());
        }
        if (streams_.master.valid()) {
            set_nonblocking(streams_.master.get());
        }
    }

    RunResult run() {
        for (;;) {
            send_input();
            std::vector<pollfd> fds = watched();
            bool streams_open = streams_.out_read.valid() || streams_.err_read.valid() || streams_.master.valid();
            // After the child's end the loop goes on until the streams close or the grace is over.
            // If the child ends at 10 s while a grandchild keeps its output open, the run returns
            // at about 12 s.
            if (child_done_ && (!streams_open || Clock::now() >= *drain_until_)) {
                break;
            }
            if (fds.empty() && child_done_) {
                break;
            }
            // The 20 ms limit matters because a child's end or a passed deadline need not wake
            // poll; check_child gets its turn even when no stream moves.
            poll(fds.data(), static_cast<nfds_t>(fds.size()), 20);
            transfer();
            if (!child_done_) {
                check_child();
            }
        }
        if (WIFEXITED(status_)) {
            result_.exited = true;
            result_.exit_code = WEXITSTATUS(status_);
        } else if (WIFSIGNALED(status_)) {
            result_.signal = WTERMSIG(status_);
        }
        return result_;
    }

private:
    void send_input() {
        // Empty stdin_bytes satisfy this on the first round, so the child sees end of file right
        // away.
        if (streams_.in_write.valid() && stdin_offset_ >= options_.stdin_bytes->size()) {
            streams_.in_write.reset();  // all sent: let the child see the end
        }
        if (pty_ready_ && streams_.master.valid() && pty_offset_ < pty_text_.size()) {
            send_pty_input();
        }
    }

    void send_pty_input() {
        // The echo state is taken once, just before the first byte is typed. Further inputs do not
        // change it.
        if (!result_.pty_input_sent) {
            termios t{};
            if (tcgetattr(streams_.master.get(), &t) == 0) {
                result_.echo_at_input = (t.c_lflag & ECHO) != 0;
            }
            result_.pty_input_sent = true;
        }
        if (!write_some(streams_.master.get(), pty_text_, pty_offset_)) {
            // The terminal no longer accepts input: the rest counts as typed, so it is not tried
            // again.
            pty_offset_ = pty_text_.size();
        }
    }

    std::vector<pollfd> watched() const {
        std::vector<pollfd> fds;
        auto watch = [&](const Fd& fd, short events) {
            if (fd.valid()) {
                fds.push_back(pollfd{fd.get(), events, 0});
            }
        };
        watch(streams_.out_read, POLLIN);
        watch(streams_.err_read, POLLIN);
        watch(streams_.in_write, POLLOUT);
        short master_events = POLLIN;
        // Asked for only while there is text to type. A terminal is nearly always writable, and
        // poll would otherwise return at once on each round and spin.
        if (pty_ready_ && pty_offset_ < pty_text_.size()) {
            master_events = static_cast<short>(master_events | POLLOUT);
        }
        watch(streams_.master, master_events);
        return fds;
    }

    // What is readable read, what fits written.
    void transfer() {
        if (streams_.out_read.valid() && !read_some(streams_.out_read.get(), result_.out)) {
            streams_.out_read.reset();
        }
        if (streams_.err_read.valid() && !read_some(streams_.err_read.get(), result_.err)) {
            streams_.err_read.reset();
        }
        if (streams_.master.valid()) {
            if (!read_some(streams_.master.get(), result_.terminal)) {
                streams_.master.reset();
            } else if (!pty_ready_ && options_.pty_input_after &&
                       result_.terminal.find(*options_.pty_input_after) != std::string::npos) {
                // Whatever the child wrote before its prompt is in the pipe by now.
                if (streams_.out_read.valid() && !read_some(streams_.out_read.get(), result_.out)) {
                    streams_.out_read.reset();
                }
                // The snapshot comes before the callback and the typing, so it cannot hold output
                // that answers the input.
                result_.out_at_input = result_.out;
                if (options_.before_pty_input) options_.before_pty_input();
                pty_ready_ = true;
            } else if (pty_ready_ && pty_offset_ >= pty_text_.size() &&
                       further_typed_ < options_.pty_further_inputs.size() && prompts_shown() > further_typed_ + 1) {
                pty_text_ = options_.pty_further_inputs[further_typed_++];
                pty_offset_ = 0;
            }
        }
        if (streams_.in_write.valid() && !write_some(streams_.in_write.get(), *options_.stdin_bytes, stdin_offset_)) {
            streams_.in_write.reset();  // the child closed its input
        }
    }

    // How many times the terminal has shown pty_input_after.
    std::size_t prompts_shown() const {
        // Counts occurrences that do not overlap, over the whole terminal text so far, including
        // echoed input. An empty prompt counts as 0, which also keeps the search from standing
        // still.
        std::size_t n = 0;
        if (!options_.pty_input_after || options_.pty_input_after->empty()) return n;
        for (std::size_t at = result_.terminal.find(*options_.pty_input_after); at != std::string::npos;
             at = result_.terminal.find(*options_.pty_input_after, at + options_.pty_input_after->size())) {
            ++n;
        }
        return n;
    }

    // Asks for the child's end first, so one that has already ended keeps its own status even if
    // the deadline has passed. A kill on shown text does not set timed_out; it is reported as
    // signal 9.
    void check_child() {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            ended();
        } else if (options_.kill_when_out_shows &&
                   result_.out.find(*options_.kill_when_out_shows) != std::string::npos) {
            stop_child();
        } else if (Clock::now() >= deadline_) {
            result_.timed_out = true;
            stop_child();
        }
    }

    void stop_child() {
        // The negative pid addresses the process group that become_child set up before the exec,
        // so processes the child started in it go too.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        ended();
    }

    void ended() {
        child_done_ = true;
        drain_until_ = Clock::now() + kDrainGrace;
        // Nobody is left to feed. An open end would go on being watched and written to during the
        // drain.
        streams_.in_write.reset();
    }

    pid_t pid_;
    Streams& streams_;
    const ProcessOptions& options_;
    RunResult result_;
    std::size_t stdin_offset_ = 0;
    std::size_t pty_offset_ = 0;
    // What is typed now: pty_input, then each of pty_further_inputs.
    std::string pty_text_;
    std::size_t further_typed_ = 0;
    bool pty_ready_;
    const Clock::time_point deadline_;
    // Set by ended() together with child_done_, so it may be read only once that is true.
    std::optional<Clock::time_point> drain_until_;
    bool child_done_ = false;
    int status_ = 0;
};

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    check_options(argv, options);
    ignore_sigpipe();
    // Built before the fork because it allocates and may throw; a program missing from PATH is
    // reported here, with no child to clean up.
    const ChildImage image(argv, options);
    Streams streams(options);
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        become_child(image, streams, options);
    }
    wait_for_exec(pid, streams, image.program);
    return Exchange(pid, streams, options).run();
}

}  // namespace sptest
