// Waiting on a module: the report is written out before a call that may
// block (a killed run keeps it), and a wait longer than about a second is
// shown on standard error when that is a terminal, then cleared. Once a
// wait began, the program's messages (error_output::message) come through
// here: the channel clears the progress line before one, and it shows
// again below it while the wait goes on.
#pragma once

#include <string>

namespace platform {

// Held for as long as a module call (or a run of them) may keep the user
// waiting. `who` names the token or module, `what` what is waited for;
// both are shown as they are, so token text must be made printable first.
// Nested waits show the outermost.
class ModuleWait {
public:
    ModuleWait(const std::string& who, const char* what);
    ~ModuleWait();
    ModuleWait(const ModuleWait&) = delete;
    ModuleWait& operator=(const ModuleWait&) = delete;

private:
    bool outermost_ = false;
};

}  // namespace platform
