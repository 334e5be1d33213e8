// Around one call into a module: the wait and its progress line, the time
// limits, and what the module may do to the process inside the call (a
// child it forks ends silently; exit() ends the run unfinished, with a
// line and status 1).
#pragma once

#include <string>

#include "platform/linux/pkcs11/progress.h"

namespace platform::calls::detail {

class Call {
public:
    // `person_waits`: the call waits on the user (the reader's keypad), and
    // has only the run's time limit.
    Call(const std::string& module, const char* function, const char* what, bool person_waits = false);
    // Right after the module returns, before anything else runs.
    void returned();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    ModuleWait wait_;
    const char* outer_ = nullptr;
    std::string outer_module_;
};

}  // namespace platform::calls::detail
