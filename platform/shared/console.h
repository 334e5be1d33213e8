// Standard output for the report, and the wide-text literal.
//
// Narrow and wide lines go to the one standard output as UTF-8 bytes, in
// call order: wide text is converted here rather than by the C library, whose
// wide orientation cannot be mixed with narrow output on one stream and whose
// code-page conversion on Windows loses characters.
#pragma once

#include <string>

#include "platform/shared/text/unicode.h"

#ifdef _WIN32
#define WSTR(s) L##s
#else
#define WSTR(s) u##s
#endif

// Prepares standard output for raw bytes (no line-end conversion on Windows).
void console_init();

// printf-style narrow line: 8-bit text, written as it is.
void print_narrow(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Wide line: the format is wide text; "%s" takes a wide string, "%d" an int,
// "%%" a percent sign. Written as UTF-8; unpaired surrogates become U+FFFD,
// and so do the control and hiding format characters of a "%s" string
// (text/printable.h), which is always the store's text.
void print_wide(const WideChar* format, ...);

// --json: the report's lines are kept off standard output, which carries
// one document instead (write_document); standard error is unchanged.
void keep_report_off_stdout();
// Writes the document on standard output, with the report's checks: a
// failed write ends the run as a report not written.
void write_document(const std::string& text);

// Writes out what the report left buffered. A report that cannot be
// written (a full disk, a closed output) ends the run here, with a line on
// standard error and exit status 1; so does any failed report line.
void flush_report();

// Flushes what the report left buffered and ends the process.
[[noreturn]] void exit_run(int status);
