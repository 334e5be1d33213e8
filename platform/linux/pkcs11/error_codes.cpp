/*
 * One switch folds the PKCS#11 answers into fewer Windows codes, so the exact answer cannot be
 * recovered from the result.
 */
#include "platform/linux/pkcs11/error_codes.h"

namespace platform {

DWORD error_from_ckr(CK_RV rv) {
    switch (rv) {
    case CKR_OK: return ERROR_SUCCESS;
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY: return NTE_NO_MEMORY;
    // The same code log_in returns when the serial number shows another token in the slot.
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_SLOT_ID_INVALID: return SCARD_W_REMOVED_CARD;
    case CKR_TOKEN_NOT_RECOGNIZED: return SCARD_E_CARD_UNSUPPORTED;
    case CKR_PIN_INCORRECT: return SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED: return SCARD_W_CHV_BLOCKED;
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_INVALID: return SCARD_E_INVALID_CHV;
    case CKR_USER_NOT_LOGGED_IN: return SCARD_W_CARD_NOT_AUTHENTICATED;
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID: return NTE_NO_KEY;
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_SIZE_RANGE: return NTE_BAD_KEY;
    case CKR_MECHANISM_INVALID: return NTE_BAD_ALGID;
    case CKR_DATA_LEN_RANGE: return NTE_BAD_HASH;
    case CKR_BUFFER_TOO_SMALL: return ERROR_MORE_DATA;
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED: return ERROR_INVALID_HANDLE;
    case CKR_ARGUMENTS_BAD: return ERROR_INVALID_PARAMETER;
    // Unlisted answers, vendor-defined ones included, still come out as a failure. So would
    // CKR_USER_ALREADY_LOGGED_IN, which log_in accepts as a success before it turns an answer into
    // an error.
    default: return NTE_FAIL;
    }
}

}  // namespace platform
