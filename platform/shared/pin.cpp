#include "platform/shared/pin.h"

#include "platform/shared/error_output.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

PinSource PinSource::from_environment(const PinQuestions& questions) {
    PinSource source;
    source.questions_ = questions;
    settings::PinSetting setting = settings::take_pin(source.pin_);
    if (settings::pin_stdin()) {
        // The option wins; the variable was wiped all the same.
        source.pin_.clear();
        source.stdin_pending_ = true;
        return source;
    }
    if (setting != settings::PinSetting::unset) {
        source.from_environment_ = true;
        source.decided_ = true;
        source.use_pin_ = !source.pin_.empty();
        if (!source.use_pin_) source.no_pin_ = NoPin::environment_empty;
        if (setting == settings::PinSetting::too_long) source.refuse("SIGNPROBE_PIN is longer than a PIN may be");
    }
    return source;
}

namespace {

// Whether prompt_pin() has a terminal to ask on.
bool terminal_to_ask_on() {
#ifdef _WIN32
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    bool console = GetConsoleMode(in, &mode) != 0;
    CloseHandle(in);
    return console;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// Whether --pin-stdin's standard input is the terminal the prompt asks on.
// On Windows a piped standard input beside a console is no terminal.
bool standard_input_is_terminal() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return terminal_to_ask_on();
#endif
}

}  // namespace

// --pin-stdin, not at a terminal: the first line, a byte at a time, so that
// nothing past it is taken from the pipe and no stdio buffer keeps a copy.
void PinSource::read_standard_input() {
    NotDumpable not_dumpable;
    bool fits = true;
    bool nul = false;
    char c = 0;
    for (;;) {
#ifdef _WIN32
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) || got != 1) break;
#else
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) break;
#endif
        if (c == '\n') break;
        if (c == 0) nul = true;
        if (c != '\r' && fits) fits = pin_.append(&c, 1);
    }
    wipe_secret(&c, 1);
    decided_ = true;
    from_environment_ = true;
    use_pin_ = !pin_.empty();
    if (!use_pin_) no_pin_ = NoPin::stdin_empty;
    // A token would get only the bytes before the NUL: a wrong PIN, a try spent.
    if (nul) refuse("the PIN on standard input has a NUL character in it");
    if (!fits) refuse("the PIN on standard input is longer than a PIN may be");
}

void PinSource::refuse(const char* why) {
    pin_.clear();
    error_output::message(std::string(why) + ": it is not presented");
    // The step fails without it; a platform that cannot be told makes none.
    use_pin_ = questions_.tell_origin != nullptr;
    origin_ = PinOrigin::refused;
}

bool PinSource::use_pin(HCRYPTPROV provider) {
    const PinQuestions& platform = questions_;
    const void* token = nullptr;
    bool per_token = several_ && platform.token_of != nullptr;
    current_ = static_cast<std::size_t>(-1);
    if (per_token) {
        token = platform.token_of(provider);
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            TokenPin& seen = tokens_[i];
            if (seen.token != token) continue;
            current_ = i;
            // Its PIN step was made: the token is logged in, or refused the
            // PIN. Only a key that asks for the PIN at its own signature,
            // on a token its PIN logged in, is given that PIN again.
            bool again = seen.use && !seen.refused && platform.needs_pin_again != nullptr &&
                         platform.needs_pin_again(provider);
            if (!again) {
                answer_ = seen.refused ? NoPin::refused_earlier : seen.no_pin;
                return false;
            }
            if (!from_environment_) {
                pin_.clear();
                if (!seen.pin.empty()) pin_.append(seen.pin.c_str(), seen.pin.size());
            }
            use_pin_ = true;
            origin_ = seen.origin;
            if (platform.tell_origin != nullptr) platform.tell_origin(provider, origin_);
            return true;
        }
        // A token of its own: asked for its own PIN.
        if (!tokens_.empty() && !from_environment_) decided_ = false;
    }
    // At a terminal, --pin-stdin asks as the prompt does, without echo.
    if (stdin_pending_) {
        stdin_pending_ = false;
        if (!standard_input_is_terminal()) read_standard_input();
    }
    if (!decided_) {
        decided_ = true;
        PinTarget target;
        bool known = platform.describe != nullptr && platform.describe(provider, terminal_to_ask_on(), target);
        if (known && (target.reader || target.locked)) {
            // Nothing to type: the reader takes the PIN, or a locked one takes
            // none and its step says why.
            use_pin_ = true;
            origin_ = PinOrigin::reader;
        } else {
            std::string prompt = "PIN: ";
            if (known) {
                prompt = "PIN for \"" + text::printable_utf8(target.label) + "\"" +
                         (target.told_apart_by.empty() ? "" : " (" + text::printable_utf8(target.told_apart_by) + ")") +
                         (target.last_try ? " (last try before the PIN locks)" : "") + ": ";
            }
            // What the report printed so far shows before the question.
            std::fflush(stdout);
            PromptAnswer answer = prompt_pin(pin_, prompt);
            use_pin_ = !pin_.empty();
            if (!use_pin_) no_pin_ = answer == PromptAnswer::no_terminal ? NoPin::no_terminal : NoPin::prompt_empty;
            origin_ = known && target.last_try ? PinOrigin::prompt_warned_last_try : PinOrigin::prompt;
            // A token would get only the bytes before the NUL: a wrong PIN, a try spent.
            if (pin_.contains_nul()) refuse("the PIN typed has a NUL character in it");
            if (answer == PromptAnswer::too_long) refuse("the PIN typed is longer than a PIN may be");
        }
    }
    if (per_token) {
        tokens_.emplace_back();
        TokenPin& kept = tokens_.back();
        kept.token = token;
        kept.use = use_pin_;
        kept.origin = origin_;
        kept.no_pin = use_pin_ ? NoPin::given : no_pin_;
        current_ = tokens_.size() - 1;
        // A typed PIN, kept for a key of the same token that asks again;
        // SIGNPROBE_PIN stays in pin_.
        if (!from_environment_ && !pin_.empty()) kept.pin.append(pin_.c_str(), pin_.size());
    }
    if (use_pin_ && platform.tell_origin != nullptr) platform.tell_origin(provider, origin_);
    answer_ = no_pin_;
    return use_pin_;
}

void PinSource::note_outcome(bool accepted) {
    if (current_ < tokens_.size() && !accepted) tokens_[current_].refused = true;
}

bool PinSource::keeps_pin() const { return several_ && (from_environment_ || questions_.token_of == nullptr); }

void PinSource::forget_pin() {
    if (!keeps_pin()) pin_.clear();
}

void PinSource::forget_all() {
    pin_.clear();
    for (TokenPin& kept : tokens_) kept.pin.clear();
}

#ifdef _WIN32
namespace {

// The console a prompt turned echo off on, for the control handler.
HANDLE prompt_console = INVALID_HANDLE_VALUE;
DWORD prompt_mode = 0;
volatile LONG prompt_interrupted = 0;

// Runs on a thread of its own; FALSE lets the next handler, the system's,
// end the process as Ctrl-C and Ctrl-Break do.
BOOL WINAPI give_console_back(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&prompt_interrupted, 1);
        if (prompt_console != INVALID_HANDLE_VALUE) SetConsoleMode(prompt_console, prompt_mode);
    }
    return FALSE;
}

}  // namespace

void give_terminal_back() {
    if (prompt_console != INVALID_HANDLE_VALUE) SetConsoleMode(prompt_console, prompt_mode);
}

PromptAnswer prompt_pin(SecretBuffer& pin, const std::string& prompt) {
    pin.clear();
    HANDLE in =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return PromptAnswer::no_terminal;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) {
        CloseHandle(in);
        return PromptAnswer::no_terminal;
    }
    error_output::write_text(prompt);
    prompt_mode = mode;
    prompt_console = in;
    prompt_interrupted = 0;
    SetConsoleCtrlHandler(give_console_back, TRUE);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    bool fits = true;
    bool line_ended = false;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            line_ended = true;
            break;
        }
        if (c != '\r' && fits) fits = pin.append(&c, 1);
    }
    // A plain store to a dead variable may be left out.
    wipe_secret(&c, 1);
    SetConsoleMode(in, mode);
    if (!line_ended && prompt_interrupted != 0) {
        // Ctrl-C cut the read: the system's handler is ending the process;
        // what was typed so far is no PIN to present meanwhile.
        pin.clear();
        Sleep(INFINITE);
    }
    SetConsoleCtrlHandler(give_console_back, FALSE);
    prompt_console = INVALID_HANDLE_VALUE;
    CloseHandle(in);
    error_output::write_line("");
    if (!fits) pin.clear();
    return fits ? PromptAnswer::answered : PromptAnswer::too_long;
}
#else
namespace {

// What the signal handlers need while the echo is off; set before they are
// installed and cleared after they are taken away.
volatile sig_atomic_t prompt_fd = -1;
termios prompt_saved{};
termios prompt_quiet{};
const char* prompt_text = nullptr;
std::size_t prompt_length = 0;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Async-signal-safe only from here to the end of the handlers.
void set_action(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (int other : kPromptSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
}

// The signal again, with its default action and no longer blocked: it ends
// (or stops) the process as if nothing had caught it, so the shell sees it.
void raise_by_default(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_giving_terminal_back(int signal) {
    int fd = prompt_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &prompt_saved);
    raise_by_default(signal);
}

void stop_giving_terminal_back(int signal) {
    int saved_errno = errno;
    int fd = prompt_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &prompt_saved);
    raise_by_default(signal);
    // Continued (fg): the echo off again and the prompt shown again. In the
    // background, tcsetattr stops the process (SIGTTOU) until it is fg'd.
    set_action(signal, stop_giving_terminal_back, SA_RESTART);
    if (fd >= 0) {
        tcsetattr(fd, TCSANOW, &prompt_quiet);
        ssize_t written = write(fd, prompt_text, prompt_length);
        (void)written;
    }
    errno = saved_errno;
}

// Takes only the signals whose action is the default: an ignored one stays
// ignored (nohup), and one a module caught is its own.
class PromptSignals {
public:
    PromptSignals() {
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
            struct sigaction old {};
            taken_[i] = sigaction(kPromptSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
                        !(old.sa_flags & SA_SIGINFO);
            if (!taken_[i]) continue;
            if (kPromptSignals[i] == SIGTSTP) {
                set_action(SIGTSTP, stop_giving_terminal_back, SA_RESTART);
            } else {
                set_action(kPromptSignals[i], end_giving_terminal_back, 0);
            }
        }
    }
    ~PromptSignals() {
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
            if (!taken_[i]) continue;
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(kPromptSignals[i], &action, nullptr);
        }
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

private:
    bool taken_[std::size(kPromptSignals)] = {};
};

}  // namespace

void give_terminal_back() {
    int fd = prompt_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &prompt_saved);
}

PromptAnswer prompt_pin(SecretBuffer& pin, const std::string& prompt) {
    pin.clear();
    if (!isatty(STDIN_FILENO)) return PromptAnswer::no_terminal;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return PromptAnswer::no_terminal;
    // Not even the byte being read may land in a core.
    NotDumpable not_dumpable;
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    std::optional<PromptSignals> signals;
    if (restore) {
        prompt_saved = saved;
        prompt_quiet = saved;
        prompt_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        prompt_quiet.c_lflag |= ECHONL;
        prompt_text = prompt.data();
        prompt_length = prompt.size();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        prompt_fd = fd;
        signals.emplace();
        tcsetattr(fd, TCSAFLUSH, &prompt_quiet);
    }
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        // The prompt is a courtesy; the answer is still read.
    }
    bool fits = true;
    char c = 0;
    for (;;) {
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || c == '\n') break;
        if (c != '\r' && fits) fits = pin.append(&c, 1);
    }
    // A plain store to a dead variable may be left out.
    wipe_secret(&c, 1);
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    // A signal from here on finds the settings given back already.
    signals.reset();
    prompt_fd = -1;
    close(fd);
    if (!fits) pin.clear();
    return fits ? PromptAnswer::answered : PromptAnswer::too_long;
}
#endif
