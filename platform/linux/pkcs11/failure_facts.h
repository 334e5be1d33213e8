// What the PKCS#11 side knows of the failure an operation reports: the
// module's answer behind it and the PIN counters the login read. Noted where
// the answer comes in, kept with the failure once an operation sets it as its
// last error (last_error.cpp), read through platform_last_failure().
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "platform/facts.h"

namespace platform {

// The module's answer behind the failure about to be set.
void note_failed_answer(CK_RV rv);
// The PIN tries the token says are left behind that failure (-1: it does
// not say), and whether it says few are.
void note_pin_tries_left(int tries, bool count_low = false);

// Called as a failure is set: what was noted goes with it.
void keep_failure_facts();
// Called as a success is set: nothing is behind it.
void clear_failure_facts();
FailureFacts last_failure_facts();

}  // namespace platform
