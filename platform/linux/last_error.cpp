#include "platform/linux/last_error.h"

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

namespace platform {

void set_error(DWORD code) { last_error = code; }

BOOL fail(DWORD code) {
    last_error = code;
    return FALSE;
}

}  // namespace platform
