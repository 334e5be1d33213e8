// The whole test, once: open the store, list, report and sign with the first
// certificate, close, banner. Returns the exit status or ends the process.
#pragma once

#include "platform/shared/pin.h"

int run(PinSource& pin);
