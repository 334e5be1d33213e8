/*
 * Facts gather in `pending` and move to `kept` when the failure is set; both are per thread, so
 * they must be read on the thread that failed.
 */
#include "platform/linux/pkcs11/failure_facts.h"

#include "platform/linux/pkcs11/names.h"

namespace platform {
namespace {

struct Pending {
    bool has_answer = false;
    CK_RV answer = CKR_OK;
    int tries = -1;
    bool count_low = false;
};

thread_local Pending pending;
thread_local FailureFacts kept;

}  // namespace

void note_failed_answer(CK_RV rv) {
    pending.has_answer = true;
    pending.answer = rv;
}

void note_pin_tries_left(int tries, bool count_low) {
    pending.tries = tries;
    pending.count_low = count_low;
}

void keep_failure_facts() {
    kept = {};
    if (pending.has_answer) kept.pkcs11_result = rv_name(pending.answer);
    kept.pin_tries_left = pending.tries;
    kept.pin_count_low = pending.count_low;
    // Emptied so that a later failure with nothing noted does not inherit this answer or PIN
    // count.
    pending = {};
}

void clear_failure_facts() {
    kept = {};
    pending = {};
}

FailureFacts last_failure_facts() { return kept; }

}  // namespace platform
