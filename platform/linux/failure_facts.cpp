/*
 * Remembers, per thread, what lay behind the last failure. Notes gather in pending while an
 * operation runs; keep_failure_facts moves them to kept, where last_failure_facts reads them until
 * the next failure or clearing. A note must therefore come before the error is set.
 */
#include "platform/linux/failure_facts.h"

#include <cstdio>

namespace platform {
namespace {

struct Pending {
    // Tells a noted CKR_OK from no note at all.
    bool has_answer = false;
    CK_RV answer = CKR_OK;
    int tries = -1;
    bool count_low = false;
};

thread_local Pending pending;
thread_local FailureFacts kept;

}  // namespace

// A later answer replaces an earlier one, so the last before the failure is reported.
void note_failed_answer(CK_RV rv) {
    pending.has_answer = true;
    pending.answer = rv;
}

void note_pin_tries_left(int tries, bool count_low) {
    pending.tries = tries;
    pending.count_low = count_low;
}

void keep_failure_facts() {
    // A failure without notes must not show the facts of the one before: it gets an empty result
    // and -1 tries.
    kept = {};
    if (pending.has_answer) kept.pkcs11_result = result_name(pending.answer);
    kept.pin_tries_left = pending.tries;
    kept.pin_count_low = pending.count_low;
    // Used up, so the next failure cannot inherit these notes.
    pending = {};
}

void clear_failure_facts() {
    kept = {};
    pending = {};
}

FailureFacts last_failure_facts() { return kept; }

// Until the table of PKCS#11 names lands: the answers a signing run meets.
std::string result_name(CK_RV rv) {
    switch (rv) {
// The string is made from the constant's own name, so the two cannot drift apart.
#define NAMED(name) \
    case name: return #name;
        NAMED(CKR_OK)
        NAMED(CKR_CANCEL)
        NAMED(CKR_HOST_MEMORY)
        NAMED(CKR_SLOT_ID_INVALID)
        NAMED(CKR_GENERAL_ERROR)
        NAMED(CKR_FUNCTION_FAILED)
        NAMED(CKR_ARGUMENTS_BAD)
        NAMED(CKR_CANT_LOCK)
        NAMED(CKR_ATTRIBUTE_SENSITIVE)
        NAMED(CKR_ATTRIBUTE_TYPE_INVALID)
        NAMED(CKR_DATA_INVALID)
        NAMED(CKR_DATA_LEN_RANGE)
        NAMED(CKR_DEVICE_ERROR)
        NAMED(CKR_DEVICE_MEMORY)
        NAMED(CKR_DEVICE_REMOVED)
        NAMED(CKR_FUNCTION_CANCELED)
        NAMED(CKR_FUNCTION_NOT_SUPPORTED)
        NAMED(CKR_KEY_HANDLE_INVALID)
        NAMED(CKR_KEY_SIZE_RANGE)
        NAMED(CKR_KEY_TYPE_INCONSISTENT)
        NAMED(CKR_KEY_FUNCTION_NOT_PERMITTED)
        NAMED(CKR_MECHANISM_INVALID)
        NAMED(CKR_MECHANISM_PARAM_INVALID)
        NAMED(CKR_OBJECT_HANDLE_INVALID)
        NAMED(CKR_OPERATION_ACTIVE)
        NAMED(CKR_OPERATION_NOT_INITIALIZED)
        NAMED(CKR_PIN_INCORRECT)
        NAMED(CKR_PIN_INVALID)
        NAMED(CKR_PIN_LEN_RANGE)
        NAMED(CKR_PIN_EXPIRED)
        NAMED(CKR_PIN_LOCKED)
        NAMED(CKR_SESSION_CLOSED)
        NAMED(CKR_SESSION_COUNT)
        NAMED(CKR_SESSION_HANDLE_INVALID)
        NAMED(CKR_TOKEN_NOT_PRESENT)
        NAMED(CKR_TOKEN_NOT_RECOGNIZED)
        NAMED(CKR_USER_ALREADY_LOGGED_IN)
        NAMED(CKR_USER_NOT_LOGGED_IN)
        NAMED(CKR_USER_PIN_NOT_INITIALIZED)
        NAMED(CKR_USER_TYPE_INVALID)
        NAMED(CKR_BUFFER_TOO_SMALL)
        NAMED(CKR_CRYPTOKI_NOT_INITIALIZED)
        NAMED(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef NAMED
    default: break;
    }
    // Codes not listed appear as hexadecimal of at least eight digits: 0x80000001 gives
    // "0x80000001".
    char number[32];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(rv));
    return number;
}

}  // namespace platform
