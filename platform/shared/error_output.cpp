#include "platform/shared/error_output.h"

#include <cstdio>
#include <string>
#ifndef _WIN32
#include <mutex>
#endif

#include "platform/shared/text/printable.h"

namespace error_output {
namespace {

#ifdef _WIN32
// The Windows build writes from one thread only (no progress line there).
struct NoMutex {
    void lock() {}
    void unlock() {}
};
using Mutex = NoMutex;
#else
// The progress line is shown from a thread of its own.
using Mutex = std::mutex;
#endif

template <typename M>
struct Hold {
    explicit Hold(M& m) : m_(m) { m_.lock(); }
    ~Hold() { m_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    M& m_;
};

struct Channel {
    Mutex mutex;
    bool in_place_shown = false;
};

// Never destroyed: a line may still be written while the process exits.
Channel& channel() {
    static Channel* c = new Channel;
    return *c;
}

// Called with the mutex held.
void put(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

// Called with the mutex held.
void clear_shown(Channel& c) {
    if (!c.in_place_shown) return;
    // Back to the line's start, and the line erased.
    put("\r\033[K");
    c.in_place_shown = false;
}

// The program's own text of several lines (the usage), each made printable.
std::string printable_lines(std::string_view text) {
    std::string out;
    for (;;) {
        std::size_t end = text.find('\n');
        out += text::printable_utf8(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        out += '\n';
        text.remove_prefix(end + 1);
    }
}

}  // namespace

void write_line(std::string_view text) {
    // A line end inside is a control character like any other: text from
    // outside must not start a line that looks like one of the program's.
    std::string out = text::printable_utf8(text) + "\n";
    Channel& c = channel();
    Hold<Mutex> lock(c.mutex);
    clear_shown(c);
    put(out);
}

void write_fixed_line(const char* text) {
    Channel& c = channel();
    Hold<Mutex> lock(c.mutex);
    if (c.in_place_shown) {
        std::fputs("\r\033[K", stderr);
        c.in_place_shown = false;
    }
    std::fputs(text, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

namespace {
bool quiet_run = false;  // set once, before any other thread runs
}  // namespace

void set_quiet(bool quiet) { quiet_run = quiet; }

bool quiet() { return quiet_run; }

void write_note(std::string_view text) {
    if (!quiet_run) write_line(text);
}

void write_text(std::string_view text) {
    std::string out = printable_lines(text);
    Channel& c = channel();
    Hold<Mutex> lock(c.mutex);
    clear_shown(c);
    put(out);
}

void show_in_place(std::string_view text) {
    if (quiet_run) return;
    std::string out = text::printable_utf8(text);
    Channel& c = channel();
    Hold<Mutex> lock(c.mutex);
    clear_shown(c);
    put(out);
    c.in_place_shown = true;
}

void clear_in_place() {
    Channel& c = channel();
    Hold<Mutex> lock(c.mutex);
    clear_shown(c);
}

}  // namespace error_output
