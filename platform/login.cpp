/*
 * Logs the user in to a PKCS#11 token and reads back whether a session is in a user state.
 */
#include "platform/login.h"

#include <cstring>

#include "platform/pkcs11/model.h"
#include "platform/pkcs11/quirks.h"

namespace platform {

DWORD log_in(const Token& token, CK_SESSION_HANDLE session, const BYTE* pin) {
    auto* text = const_cast<CK_UTF8CHAR*>(reinterpret_cast<const CK_UTF8CHAR*>(pin));
    // The PIN must be non-null and end in a NUL, which sets its length.
    CK_ULONG length = std::strlen(reinterpret_cast<const char*>(pin));
    // Returning before C_Login means a PIN of refused length is never presented to the token.
    if (pin_length_refused(token, length)) return SCARD_E_INVALID_CHV;
    CK_RV rv = token.module->functions->C_Login(session, CKU_USER, text, length);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return token_call_error(token, rv);
    return ERROR_SUCCESS;
}

bool logged_in(const Token& token, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    return token.module->functions->C_GetSessionInfo(session, &info) == CKR_OK &&
           (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

}  // namespace platform
