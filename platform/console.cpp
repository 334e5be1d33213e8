/*
 * Writes the report to standard output as UTF-8 and reads the PIN from the terminal itself, never
 * from redirected input. Wide text passes through append_utf16 and append_utf8 into one string
 * before it is written. On Windows console_init has to run before the first output, since it sets
 * the stream's mode and the crash handling.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#ifdef _WIN32
namespace {

// Status of a run that crashed: neither 0 nor the run's own 1, and the same
// under Wine, which keeps only the low byte of an exception code.
constexpr UINT CRASH_STATUS = 3;

// Without this a crash may end in an error dialog, or, under Wine, in the
// debugger's dump on standard output; the lines written so far are kept.
LONG WINAPI on_crash(EXCEPTION_POINTERS* exception) {
    std::fflush(stdout);
    std::fprintf(stderr, "signprobe: crashed, exception 0x%08lx\n",
                 static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    // Ends the process without flushing stdio, so both streams are flushed before it.
    TerminateProcess(GetCurrentProcess(), CRASH_STATUS);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace
#endif

void console_init() {
#ifdef _WIN32
    // Text mode would turn each "\n" into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_crash);
#endif
}

void print_narrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

namespace {

// The lead byte tells the sequence's length and each later byte carries six bits: 0x20AC becomes
// E2 82 AC. Surrogates must be resolved before this, as append_utf16 does.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Converts units [text, end) or up to a zero unit when end is null.
void append_utf16(std::string& out, const WideChar* text, const WideChar* end) {
    if (text == nullptr) {
        out += "(null)";
        return;
    }
    for (const WideChar* p = text; end ? p < end : *p != 0; ++p) {
        std::uint32_t unit = static_cast<std::uint16_t>(*p);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Without an end, p[1] may be the terminator; a high surrogate there has no partner.
            bool has_next = end ? p + 1 < end : p[1] != 0;
            std::uint32_t next = has_next ? static_cast<std::uint16_t>(p[1]) : 0;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++p;
                continue;
            }
            // Only this unit is replaced; the next one is judged on its own, so D800 0041 becomes
            // U+FFFD and "A".
            append_utf8(out, 0xFFFD);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
}

}  // namespace

std::string utf16_to_utf8(const WideChar* text) {
    std::string out;
    append_utf16(out, text, nullptr);
    return out;
}

// Knows only %s (a zero-terminated WideChar string), %d (an int) and %%. Something like %5d is
// printed as it stands and takes no argument, so a later conversion would read the wrong one.
void print_wide(const WideChar* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    // Start of the plain text not yet copied; p runs ahead to the next percent sign.
    const WideChar* literal = format;
    const WideChar* p = format;
    while (*p != 0) {
        if (*p != u'%') {
            ++p;
            continue;
        }
        append_utf16(out, literal, p);
        // For a percent sign that ends the format this is the terminator, which falls to the last
        // branch.
        WideChar conversion = p[1];
        if (conversion == u's') {
            append_utf16(out, va_arg(args, const WideChar*), nullptr);
            p += 2;
        } else if (conversion == u'd') {
            out += std::to_string(va_arg(args, int));
            p += 2;
        } else if (conversion == u'%') {
            out.push_back('%');
            p += 2;
        } else {
            // Not a conversion this report uses: shown as it stands.
            out.push_back('%');
            p += 1;
        }
        literal = p;
    }
    append_utf16(out, literal, p);
    va_end(args);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// std::exit does not unwind the stack: destructors of the callers' locals do not run, so secrets
// held there must be wiped first.
void exit_run(int status) {
    std::fflush(stdout);
    std::exit(status);
}

void wipe_secret(void* data, std::size_t length) {
    // Volatile keeps the compiler from dropping writes to memory that is not read again.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

void wipe_secret(std::string& secret) {
    // Wiped before clear(), which sets the size to 0 and would leave nothing to overwrite.
    if (!secret.empty()) wipe_secret(secret.data(), secret.size());
    secret.clear();
}

// False means there was no terminal to ask on; true may still come with an empty PIN, when Enter
// was pressed at once or reading ended early. The caller owns the wiping of pin.
bool prompt_pin(std::string& pin) {
    pin.clear();
    pin.reserve(256);  // no reallocation leaves stray copies of a long PIN
#ifdef _WIN32
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    // Also proves that the handle is a console, before anything is prompted.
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
        if (c != '\r') pin.push_back(c);
    }
    c = 0;
    SetConsoleMode(in, mode);
    CloseHandle(in);
    // With echo off the user's Enter moves no cursor.
    std::fputs("\n", stderr);
    return true;
#else
    // A run with redirected input is refused here, though the PIN itself would come from /dev/tty.
    if (!isatty(STDIN_FILENO)) return false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the Enter, so no newline has to be written afterwards.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH drops keys typed before the prompt, which would otherwise become part of the
        // PIN.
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
