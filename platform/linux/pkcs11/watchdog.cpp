#include "platform/linux/pkcs11/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/unfinished.h"

namespace platform::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// Shared with the watchdog's thread; never destroyed, since that thread
// waits on it while the process exits.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    std::optional<unsigned> run_limit;  // seconds; none for no limit
    std::optional<unsigned> call_limit;
    std::optional<Clock::time_point> run_due;
    int depth = 0;  // calls made inside a call are watched as the outer one
    std::string module;
    const char* function = nullptr;
    std::optional<Clock::time_point> call_due;
    bool time_up = false;  // the run's limit passed between calls
    bool ending = false;
};

Watch& watch() {
    static Watch* w = new Watch;
    return *w;
}

std::string seconds(unsigned long n) { return std::to_string(n) + " s"; }

// What ends the call now waited on, said in words, or empty while in time.
// Called with the mutex held.
std::string overdue(Watch& w, Clock::time_point now) {
    if (w.depth == 0) {
        if (w.run_due && now >= *w.run_due) w.time_up = true;
        return {};
    }
    std::string call = std::string(w.function) + " of " + text::printable_utf8(w.module);
    if (w.call_due && now >= *w.call_due) return call + " did not return in " + seconds(*w.call_limit);
    if (w.run_due && now >= *w.run_due) {
        return call + " did not return before the run's time limit of " + seconds(*w.run_limit);
    }
    return {};
}

void keep_watch() {
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        std::optional<Clock::time_point> due = w.run_due;
        if (w.depth > 0 && w.call_due && (!due || *w.call_due < *due)) due = w.call_due;
        if (w.time_up || !due) {
            w.changed.wait(lock);
            continue;
        }
        if (Clock::now() < *due) {
            w.changed.wait_until(lock, *due);
            continue;
        }
        std::string words = overdue(w, Clock::now());
        if (words.empty()) continue;
        w.ending = true;
        lock.unlock();
        unfinished::end(unfinished::Reason::timeout, words + "; the run ends", words);
    }
}

}  // namespace

void entering(const std::string& module, const char* function, bool person_waits) {
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    if (!w.started) {
        w.started = true;
        w.run_limit = settings::run_time_limit();
        w.call_limit = settings::call_time_limit();
        if (w.run_limit) w.run_due = Clock::now() + std::chrono::seconds(*w.run_limit);
        if (w.run_limit || w.call_limit) std::thread(keep_watch).detach();
    }
    if (w.depth++ > 0) return;
    if (w.time_up || (w.run_due && Clock::now() >= *w.run_due)) {
        std::string words = "the run's time limit of " + seconds(*w.run_limit) + " was reached before " + function +
                            " of " + text::printable_utf8(module);
        w.ending = true;
        lock.unlock();
        unfinished::end(unfinished::Reason::timeout, words + "; the run ends", words);
    }
    w.module = module;
    w.function = function;
    w.call_due.reset();
    if (w.call_limit && !person_waits) w.call_due = Clock::now() + std::chrono::seconds(*w.call_limit);
    w.changed.notify_all();
}

void returned() {
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    // The limit ended the run while the module had it: its end is under way.
    while (w.ending) w.changed.wait(lock);
    if (w.depth > 0 && --w.depth == 0) w.call_due.reset();
    w.changed.notify_all();
}

}  // namespace platform::watchdog
