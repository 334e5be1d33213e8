// The last error, as the platform's callers read it with GetLastError. Only
// the operations (store.cpp, provider.cpp and the record they lay out) set it;
// the PKCS#11 code below them returns codes.
#pragma once

#include "platform/platform.h"

namespace platform {

// Last error, per thread.
void set_error(DWORD code);
// Sets the last error and returns FALSE, for one-line failure paths.
BOOL fail(DWORD code);

}  // namespace platform
