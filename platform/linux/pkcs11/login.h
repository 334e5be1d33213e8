// Logging in to a token as its user: what the token's PIN counters allow,
// the login itself (a PIN, or the reader's own keypad), and the PIN kept for
// a key that asks for it again at its signature.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "platform/shared/pin.h"
#include "platform/shared/secret.h"
#include "platform/platform.h"

namespace platform {

struct Token;

// A PIN held from its login to the signature of a key that asks for it again
// (CKA_ALWAYS_AUTHENTICATE): in a secret buffer of its own (kept out of swap
// and core dumps, the process not dumpable meanwhile), wiped when let go.
class HeldPin {
public:
    // False when there was no memory for it.
    bool hold(const BYTE* pin, std::size_t length);
    void wipe() { pin_.clear(); }
    bool held() const { return !pin_.empty(); }
    CK_UTF8CHAR* data() { return reinterpret_cast<CK_UTF8CHAR*>(pin_.data()); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(pin_.size()); }

private:
    SecretBuffer pin_;
};

// One provider's PIN step.
struct Login {
    PinOrigin origin = PinOrigin::environment;
    bool counters_told = false;  // a low count or a PIN to change, on standard error
    bool through_reader = false;
    HeldPin held;
};

// What the PIN source shows: the token's label and whether it has a PIN
// pad; for a prompt, the flags read now: whether its PIN is locked or on its
// last try, a low count and a PIN to be changed told on standard error
// before the prompt.
void describe_pin_target(const Token& token, Login& login, bool for_prompt, PinTarget& target);

// The PIN step: the token's flags are read just before the PIN would be
// presented, and no PIN is presented to a locked token, nor one from the
// environment on the last try; an empty PIN on a token with a PIN pad
// logs in through its reader. ERROR_SUCCESS, already logged in included, or
// the last-error code for why there was no login.
DWORD log_in(const Token& token, CK_SESSION_HANDLE session, Login& login, const BYTE* pin);
// Whether this thread's last log_in called the module's login with the PIN.
bool last_login_presented_pin();

// The login a key with CKA_ALWAYS_AUTHENTICATE asks for right after
// C_SignInit: the held PIN, or the reader again.
DWORD log_in_for_signature(const Token& token, CK_SESSION_HANDLE session, Login& login);

// Whether the session is logged in as the user.
bool logged_in(const Token& token, CK_SESSION_HANDLE session);

}  // namespace platform
