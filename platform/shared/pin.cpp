#include "platform/shared/pin.h"

#include "platform/shared/error_output.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

PinSource PinSource::from_environment(const PinQuestions& questions) {
    PinSource source;
    source.questions_ = questions;
    // No reallocation may leave stray copies of the PIN behind.
    source.pin_.reserve(256);
    keep_in_memory(source.pin_.data(), source.pin_.capacity());
    if (settings::take_pin(source.pin_)) {
        source.decided_ = true;
        source.use_pin_ = !source.pin_.empty();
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

}  // namespace

bool PinSource::use_pin(HCRYPTPROV provider) {
    const PinQuestions& platform = questions_;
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
                         (target.last_try ? " (last try before the PIN locks)" : "") + ": ";
            }
            // What the report printed so far shows before the question.
            std::fflush(stdout);
            prompt_pin(pin_, prompt);
            use_pin_ = !pin_.empty();
            origin_ = known && target.last_try ? PinOrigin::prompt_warned_last_try : PinOrigin::prompt;
        }
    }
    if (use_pin_ && platform.tell_origin != nullptr) platform.tell_origin(provider, origin_);
    return use_pin_;
}

void PinSource::forget_pin() { wipe_secret(pin_); }

bool prompt_pin(std::string& pin, const std::string& prompt) {
    pin.clear();
    pin.reserve(256);  // no reallocation leaves stray copies of a long PIN
#ifdef _WIN32
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) {
        CloseHandle(in);
        return false;
    }
    error_output::write_text(prompt);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    char c = 0;
    DWORD got = 0;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        if (c != '\r') pin.push_back(c);
    }
    c = 0;
    SetConsoleMode(in, mode);
    CloseHandle(in);
    error_output::write_line("");
    return true;
#else
    if (!isatty(STDIN_FILENO)) return false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        // The prompt is a courtesy; the answer is still read.
    }
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        if (c != '\r') pin.push_back(c);
    }
    c = 0;
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    return true;
#endif
}
