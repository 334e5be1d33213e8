#include "platform/shared/unfinished.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/shared/error_output.h"
#include "platform/shared/pin.h"

namespace unfinished {
namespace {

Answer run_answer = nullptr;
LastResort run_last_resort = nullptr;
std::atomic<bool> begun{false};
// The thread that is ending the run, or making the words to end it out of
// memory: an allocation that fails there cannot be answered in full again.
thread_local bool answering = false;
thread_local bool ends_the_run = false;
thread_local bool gives_up = false;
std::atomic<const char*> now_doing{"starting"};
// The run's own thread: only it ends the run for want of memory, the
// record being its own.
std::thread::id run_thread;

// Enough for the answer of a run out of memory: its lines and a document
// without the certificates (json_report.cpp keeps it that small).
constexpr std::size_t RESERVE_BYTES = 512 * 1024;
void* reserve = nullptr;

[[noreturn]] void quit() {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

[[noreturn]] void wait_for_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void out_of_memory() {
    if (answering) {
        // The answer itself has no memory left: the fixed line and the
        // smallest document, neither of which allocates.
        error_output::write_fixed_line("signprobe: out of memory while writing the run's answer; the run ends");
        if (run_last_resort != nullptr) run_last_resort(Reason::out_of_memory);
        quit();
    }
    if (gives_up) throw std::bad_alloc();
    // Another thread's answer is under way, or this is a thread of the
    // program's own (a progress line) while the run's goes on: the run's
    // thread ends the run when it meets the same.
    if (begun.load() || std::this_thread::get_id() != run_thread) wait_for_the_end();
    answering = true;
    std::free(reserve);
    reserve = nullptr;
    std::string what = std::string("out of memory while ") + now_doing.load();
    end(Reason::out_of_memory, what + "; the run ends", what);
}

}  // namespace

void set_answer(Answer answer, LastResort last_resort) {
    run_answer = answer;
    run_last_resort = last_resort;
}

bool ending() { return begun.load(); }

void end(Reason reason, const std::string& line, const std::string& words) {
    if (begun.exchange(true)) {
        // This thread's answer failed on its way (a module's exit() in it),
        // or another thread is ending the run.
        if (ends_the_run) quit();
        wait_for_the_end();
    }
    ends_the_run = true;
    answering = true;
    // A prompt that turned the echo off gives it back first.
    give_terminal_back();
    error_output::last_message(line);
    if (run_answer != nullptr) run_answer(reason, words);
    quit();
}

void about_to_end() { answering = true; }

void give_up_without_memory() { gives_up = true; }

void reserve_for_out_of_memory() {
    run_thread = std::this_thread::get_id();
    reserve = std::malloc(RESERVE_BYTES);
    std::set_new_handler(out_of_memory);
}

void doing(const char* what) { now_doing.store(what); }

}  // namespace unfinished
