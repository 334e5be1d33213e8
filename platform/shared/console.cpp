#include "platform/shared/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shared/error_output.h"

#include "platform/shared/text/printable.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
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
    char line[64];
    std::snprintf(line, sizeof line, "signprobe: crashed, exception 0x%08lx",
                  static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
    error_output::write_line(line);
    TerminateProcess(GetCurrentProcess(), CRASH_STATUS);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace
#endif

void console_init() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_crash);
#endif
}

namespace {

// A report that could not be written must not pass for a run that was.
[[noreturn]] void report_not_written(int error) {
    error_output::message(std::string("cannot write the report: ") +
                          (error != 0 ? std::strerror(error) : "write error"));
    std::exit(1);
}

}  // namespace

namespace {
bool report_off_stdout = false;
}  // namespace

void keep_report_off_stdout() { report_off_stdout = true; }

void write_document(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) report_not_written(errno);
    flush_report();
}

void print_narrow(const char* format, ...) {
    if (report_off_stdout) return;
    va_list args;
    va_start(args, format);
    int written = std::vfprintf(stdout, format, args);
    int error = errno;
    va_end(args);
    if (written < 0) report_not_written(error);
}

void print_wide(const WideChar* format, ...) {
    if (report_off_stdout) return;
    std::string out;
    va_list args;
    va_start(args, format);
    const WideChar* literal = format;
    const WideChar* p = format;
    while (*p != 0) {
        if (*p != u'%') {
            ++p;
            continue;
        }
        text::append_utf16_as_utf8(out, literal, p);
        WideChar conversion = p[1];
        if (conversion == u's') {
            // Every wide argument is the store's text (names, container, provider).
            text::append_printable_as_utf8(out, va_arg(args, const WideChar*));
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
    text::append_utf16_as_utf8(out, literal, p);
    va_end(args);
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) report_not_written(errno);
}

void flush_report() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) report_not_written(errno);
}

void exit_run(int status) {
    flush_report();
    std::exit(status);
}
