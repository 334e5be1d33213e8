#include "platform/linux/pkcs11/calls/watchdog.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/shared/error_output.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/unfinished.h"

namespace platform::watchdog {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LOOK_EVERY = std::chrono::milliseconds(200);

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
// Nothing is allocated while in time: the thread looks often, and on a run
// short of memory its look must not be what fails. Called with the mutex
// held.
std::string overdue(Watch& w, Clock::time_point now) {
    bool run_over = w.run_due && now >= *w.run_due;
    if (w.depth == 0) {
        if (run_over) w.time_up = true;
        return {};
    }
    bool call_over = w.call_due && now >= *w.call_due;
    if (!call_over && !run_over) return {};
    unfinished::about_to_end();
    std::string call = std::string(w.function) + " of " + text::printable_utf8(w.module);
    if (call_over) return call + " did not return in " + seconds(*w.call_limit);
    return call + " did not return before the run's time limit of " + seconds(*w.run_limit);
}

void* keep_watch(void*);

// The watchdog's thread, with a small stack of its own: under a tight
// address-space limit the default stack (8 MiB) may not be had. Without a
// thread the run goes on without its limits, and says so.
void start_watch() {
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0 && pthread_attr_setstacksize(&attributes, 256 * 1024) == 0 &&
                   pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attributes, keep_watch, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        error_output::write_line(
            "signprobe: no thread could be started to keep the time limits; the run goes on "
            "without them");
    }
}

// It looks a few times a second rather than be woken at each call: a
// store of thousands of objects makes as many calls, and each would cost
// a wake-up.
void* keep_watch(void*) {
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        w.changed.wait_for(lock, LOOK_EVERY);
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
        if (w.run_limit || w.call_limit) start_watch();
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
}

void returned() {
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    // The limit ended the run while the module had it: its end is under way.
    while (w.ending) w.changed.wait(lock);
    if (w.depth > 0 && --w.depth == 0) w.call_due.reset();
}

}  // namespace platform::watchdog
