#include "platform/shared/error_output.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/shared/text/printable.h"

namespace error_output {
namespace {

struct Channel {
    std::mutex mutex;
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
    std::string out = printable_lines(text) + "\n";
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    clear_shown(c);
    put(out);
}

void write_text(std::string_view text) {
    std::string out = printable_lines(text);
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    clear_shown(c);
    put(out);
}

void show_in_place(std::string_view text) {
    std::string out = text::printable_utf8(text);
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    clear_shown(c);
    put(out);
    c.in_place_shown = true;
}

void clear_in_place() {
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    clear_shown(c);
}

}  // namespace error_output
