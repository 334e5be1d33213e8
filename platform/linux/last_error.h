// The last error, as the platform's callers read it with GetLastError. Only
// the operations (store.cpp, provider.cpp) set it; the code below them (the
// record's layout, PKCS#11) returns codes.
#pragma once

#include "platform/platform.h"

namespace platform {

// Last error, per thread.
void set_error(DWORD code);
// Sets the last error and returns FALSE, for one-line failure paths.
BOOL fail(DWORD code);

}  // namespace platform
