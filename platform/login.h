// Logging in to a token as its user.
#pragma once

#include <p11-kit/pkcs11.h>

#include "platform/platform.h"

namespace platform {

struct Token;

// Presents the PIN on the session. Returns ERROR_SUCCESS, already logged in
// included, or the last-error code for why the login failed.
DWORD log_in(const Token& token, CK_SESSION_HANDLE session, const BYTE* pin);

// Whether the session is logged in as the user.
bool logged_in(const Token& token, CK_SESSION_HANDLE session);

}  // namespace platform
