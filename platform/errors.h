// The last error, as the platform's callers read it with GetLastError, and
// the Windows code a PKCS#11 result stands for.
#pragma once

#include <p11-kit/pkcs11.h>

#include "platform/platform.h"

namespace platform {

// Last error, per thread.
void set_error(DWORD code);
// The Windows code a caller of the real platform would see for a PKCS#11 result.
DWORD error_from_ckr(CK_RV rv);
// Sets the last error and returns FALSE, for one-line failure paths.
BOOL fail(DWORD code);
BOOL fail_ckr(CK_RV rv);

}  // namespace platform
