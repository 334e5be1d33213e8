/*
 * Compares what a Token holds (flags, PIN limits, serial number) with a PIN length or with what
 * the module reports now. token_call_error() runs token_present() after a failed call and passes
 * the module's own code on only when the same token is confirmed in the slot; a presence check
 * that fails for whatever reason counts as removal.
 */
#include "platform/pkcs11/quirks.h"

#include "platform/errors.h"
#include "platform/pkcs11/model.h"
#include "platform/pkcs11/uri.h"

namespace platform {

bool pin_length_refused(const Token& token, CK_ULONG length) {
    // A PIN pad takes the PIN itself: its lengths are not the caller's.
    bool pin_pad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // A max_pin of 0 switches the check off. With limits 4 and 8, lengths 4 and 8 pass, 3 and 9 do
    // not.
    return !pin_pad && token.max_pin != 0 && (length < token.min_pin || length > token.max_pin);
}

bool token_present(const Token& token, CK_RV& rv) {
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_SLOT_INFO slot{};
    rv = f->C_GetSlotInfo(token.slot, &slot);
    if (rv != CKR_OK) return false;
    if (!(slot.flags & CKF_TOKEN_PRESENT)) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return false;
    }
    CK_TOKEN_INFO info{};
    rv = f->C_GetTokenInfo(token.slot, &info);
    if (rv != CKR_OK) return false;
    // Another token in the same slot is not the certificate's token.
    if (padded_text(info.serialNumber, sizeof info.serialNumber) != token.serial) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return false;
    }
    return true;
}

DWORD token_call_error(const Token& token, CK_RV rv) {
    CK_RV presence = CKR_OK;
    if (!token_present(token, presence)) return SCARD_W_REMOVED_CARD;
    return error_from_ckr(rv);
}

bool public_half_stands_for_private_key(const Token& token) { return (token.flags & CKF_LOGIN_REQUIRED) != 0; }

std::size_t without_nul_padding(const unsigned char* text, std::size_t length) {
    while (length > 0 && text[length - 1] == '\0') --length;
    return length;
}

}  // namespace platform
