// The time limits of a run: SIGNPROBE_TIMEOUT for the whole run, and
// SIGNPROBE_CALL_TIMEOUT for one call into a module (settings.h). A call
// that does not return in time ends the run from a thread of its own, which
// names the module, the call and how long it waited; a run whose time is up
// between calls ends at its next call. The call layer (guards.cpp) tells it
// of each call.
#pragma once

#include <string>

namespace platform::watchdog {

// The run's clock starts at the first call; a call waited on by a person
// (a login on the reader's keypad) has only the run's limit.
void entering(const std::string& module, const char* function, bool person_waits);
// Right after the module returned. Should the limit have ended the run
// meanwhile, the caller waits here for the end.
void returned();

}  // namespace platform::watchdog
