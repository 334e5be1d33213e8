/*
 * Holds one error code per thread. set_error and fail also keep or clear the failure facts with
 * it, while SetLastError changes the code alone.
 */
#include "platform/linux/last_error.h"

#include "platform/linux/pkcs11/failure_facts.h"

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

namespace platform {

void set_error(DWORD code) {
    last_error = code;
    if (code == ERROR_SUCCESS) {
        clear_failure_facts();
    } else {
        keep_failure_facts();
    }
}

BOOL fail(DWORD code) {
    last_error = code;
    keep_failure_facts();
    return FALSE;
}

}  // namespace platform
