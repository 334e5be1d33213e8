#include "platform/linux/pkcs11/progress.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/shared/console.h"
#include "platform/shared/error_output.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto SHOW_AFTER = std::chrono::milliseconds(1000);

// Shared with the thread that shows the line; never destroyed, since that
// thread may still wait on it while the process exits.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool thread_started = false;
    int depth = 0;
    std::string line;
    Clock::time_point due;
    bool shown = false;
};

Progress& progress() {
    static Progress* p = new Progress;
    return *p;
}

// Called with the mutex held.
void clear_shown(Progress& p) {
    if (!p.shown) return;
    error_output::clear_in_place();
    p.shown = false;
}

void show_when_due() {
    Progress& p = progress();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.depth == 0 || p.shown || p.line.empty()) {
            p.changed.wait(lock);
        } else if (Clock::now() < p.due) {
            p.changed.wait_until(lock, p.due);
        } else {
            error_output::show_in_place(p.line);
            p.shown = true;
        }
    }
}

}  // namespace

ModuleWait::ModuleWait(const std::string& who, const char* what) {
    // Everything the run printed is out before the module may keep us.
    flush_report();
    Progress& p = progress();
    std::lock_guard<std::mutex> lock(p.mutex);
    outermost_ = p.depth++ == 0;
    if (!outermost_) return;
    p.line.clear();
    // Only a person at a terminal is helped by the line; a log is not.
    if (!isatty(STDERR_FILENO)) {
        p.due = Clock::time_point::max();
        return;
    }
    p.line = "signprobe: waiting for " + who + ": " + what + "...";
    p.due = Clock::now() + SHOW_AFTER;
    if (!p.thread_started) {
        // Where no thread can be had (a tight address-space limit), the
        // run goes on without its progress line.
        try {
            std::thread(show_when_due).detach();
        } catch (const std::system_error&) {
        }
        p.thread_started = true;
    }
    p.changed.notify_all();
}

ModuleWait::~ModuleWait() {
    Progress& p = progress();
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.depth;
    if (!outermost_) return;
    clear_shown(p);
    p.changed.notify_all();
}

void write_error_line(const std::string& line) {
    Progress& p = progress();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The channel clears the progress line before it writes.
    error_output::write_line(line);
    p.shown = false;
    // Shown again, below the line, while the wait goes on.
    p.changed.notify_all();
}

}  // namespace platform
