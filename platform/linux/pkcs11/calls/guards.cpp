#include "platform/linux/pkcs11/calls/guards.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/linux/pkcs11/calls/watchdog.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/unfinished.h"

namespace platform::calls::detail {
namespace {

struct InCall {
    const char* function = nullptr;  // set only while a module runs
    std::string module;
    pid_t pid = 0;
};

InCall& in_call() {
    static InCall* c = new InCall;  // read at exit
    return *c;
}

// A module that ends the process inside a call must not end it as a run
// that succeeded: the run ends unfinished, with its answer.
void exited_inside_a_call() {
    InCall& c = in_call();
    // An unfinished end already under way exits on its own.
    if (c.function == nullptr || unfinished::ending()) return;
    // A child the module forked ends as silently as it began.
    if (getpid() != c.pid) _exit(0);
    std::string module = "PKCS#11 module " + text::printable_utf8(c.module);
    unfinished::end(unfinished::Reason::module_exit, module + ": exited inside " + c.function + "; the run ends",
                    module + " exited inside " + c.function);
}

}  // namespace

Call::Call(const std::string& module, const char* function, const char* what, bool person_waits)
    : wait_(text::printable_utf8(module), what) {
    static const bool watched = std::atexit(exited_inside_a_call) == 0;
    (void)watched;
    InCall& c = in_call();
    outer_ = c.function;
    outer_module_ = c.module;
    c.function = function;
    c.module = module;
    c.pid = getpid();
    watchdog::entering(module, function, person_waits);
}

void Call::returned() {
    InCall& c = in_call();
    // The module forked and its child came back here: it has no run of
    // its own to make.
    if (getpid() != c.pid) _exit(0);
    watchdog::returned();
    c.function = outer_;
    c.module = outer_module_;
}

}  // namespace platform::calls::detail
