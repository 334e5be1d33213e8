// The whole test, once: open the store, list, report and sign with the first
// certificate (with --all, then with every further certificate that has a
// key; with --list, neither), close, banner. Returns the exit status or ends
// the process.
#pragma once

#include "platform/shared/pin.h"

struct RunOptions {
    bool all = false;   // --all: every certificate with a key is tested
    bool json = false;  // --json: the JSON report on standard output instead
    bool list = false;  // --list: the listing alone, no PIN, no signature
};

int run(PinSource& pin, const RunOptions& options);
