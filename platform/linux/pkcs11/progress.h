// Waiting on a module: the report is written out before a call that may
// block (a killed run keeps it), and a wait longer than about a second is
// shown on standard error when that is a terminal, then cleared.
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

// One line on standard error (the line end is added) through the one
// channel, which clears a progress line first so the two never run together;
// the progress line shows again below it while the wait goes on.
void write_error_line(const std::string& line);

}  // namespace platform
