// The Windows code a caller of the real platform would see for a PKCS#11
// result. The operations set it as their last error.
#pragma once

#include <p11-kit/pkcs11.h>

#include "platform/platform.h"

namespace platform {

DWORD error_from_ckr(CK_RV rv);

}  // namespace platform
