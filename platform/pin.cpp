/*
 * Gets the PIN from the environment or, failing that, from one question on the terminal, and
 * overwrites it when it is no longer wanted. The first answer settles the matter: later calls to
 * use_pin() repeat it without asking, even after forget_pin() has emptied the PIN itself.
 */
#include "platform/pin.h"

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

PinSource PinSource::from_environment() {
    PinSource source;
    // No reallocation may leave stray copies of the PIN behind.
    source.pin_.reserve(256);
    if (char* from_environment = std::getenv("SIGNPROBE_PIN")) {
        source.pin_ = from_environment;
        // Overwritten in place after the copy, since removing a variable need not clear its bytes.
        wipe_secret(from_environment, std::strlen(from_environment));
#ifdef _WIN32
        _putenv_s("SIGNPROBE_PIN", "");
#else
        unsetenv("SIGNPROBE_PIN");
#endif
        // A variable that is set but empty also decides: no PIN is used and no question follows.
        source.decided_ = true;
        source.use_pin_ = !source.pin_.empty();
    }
    return source;
}

bool PinSource::use_pin() {
    if (!decided_) {
        // What the report printed so far shows before the question.
        std::fflush(stdout);
        prompt_pin(pin_);
        decided_ = true;
        use_pin_ = !pin_.empty();
    }
    return use_pin_;
}

void PinSource::forget_pin() { wipe_secret(pin_); }

void wipe_secret(void* data, std::size_t length) {
    // Writes through a volatile pointer must be carried out, even when the memory is not read
    // again.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

void wipe_secret(std::string& secret) {
    // The wipe comes before clear(), which sets the size to 0 and would leave nothing to
    // overwrite.
    if (!secret.empty()) wipe_secret(secret.data(), secret.size());
    secret.clear();
}

bool prompt_pin(std::string& pin) {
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
    std::fputs("PIN: ", stderr);
    std::fflush(stderr);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    char c = 0;
    DWORD got = 0;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        // The console ends a line with CR LF, so typing 1234 and Enter stores just "1234".
        if (c != '\r') pin.push_back(c);
    }
    c = 0;
    SetConsoleMode(in, mode);
    CloseHandle(in);
    std::fputs("\n", stderr);
    return true;
#else
    // With standard input redirected nothing is asked, although the answer would come from
    // /dev/tty.
    if (!isatty(STDIN_FILENO)) return false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the final newline, so the next output starts on its own line.
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    static const char prompt[] = "PIN: ";
    if (write(fd, prompt, sizeof prompt - 1) < 0) {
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
