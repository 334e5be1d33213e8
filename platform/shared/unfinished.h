// A run that cannot finish: a module that calls exit() inside a call, no
// memory left, a call or a run past its time limit. Such a run still ends
// with an answer: its line on standard error, the verdict and, with --json,
// a document that says it did not finish, then exit status 1. The platform
// meets these ends; the run (app/main.cpp) says how its answer is written.
#pragma once

#include <string>

namespace unfinished {

// Its reason in the verdict (platform/reasons.h has their names).
enum class Reason { module_exit, out_of_memory, timeout };

// Writes the run's answer (the verdict, the document) for a run that ends
// unfinished, `words` saying why ("C_Sign of x.so did not return in 60 s").
// It may run on another thread than the run's, while the run's is held in
// a module, and must not end the process itself.
using Answer = void (*)(Reason reason, const std::string& words);
// The same without allocating anything, for an answer that itself ran out
// of memory: the smallest document, when one was asked for.
using LastResort = void (*)(Reason reason);
void set_answer(Answer answer, LastResort last_resort);

// Ends the run unfinished: `line` on standard error (without "signprobe: "
// and the line end), then the answer, then the process with status 1. The
// first caller ends it: another thread that comes here meanwhile waits for
// the end, and an answer that itself runs out of memory ends the run with
// the smallest document.
[[noreturn]] void end(Reason reason, const std::string& line, const std::string& words);
// Whether a run's unfinished end is under way.
bool ending();
// The calling thread, not the run's own, is about to end the run (the
// watchdog, making its words): an allocation that fails in it from now on
// ends the run with the smallest answer. Any other thread of the program
// that finds no memory waits for the run's own thread to meet the same.
void about_to_end();
// The calling thread does work the run's own thread can do again (a read
// ahead): an allocation that fails in it throws std::bad_alloc, for the
// thread to give up, rather than wait for an end its own run thread, which
// waits for it, would never come to.
void give_up_without_memory();

// Out of memory anywhere: keeps memory aside for the answer and makes a
// failed allocation end the run through end(), naming what the run was
// doing. Called first in main, before the run allocates.
void reserve_for_out_of_memory();
// What the run is doing now, for that line ("reading the store"): a text
// that lives as long as the process.
void doing(const char* what);

}  // namespace unfinished
