// The error policy on every token call: what a failed call's answer means
// for the token, and whether the token is still the one in its slot.
#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/error_codes.h"
#include "platform/linux/pkcs11/failure_facts.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/token_text.h"

namespace platform {

bool same_token(const Token& token, const CK_TOKEN_INFO& info) {
    return padded_text(info.serialNumber, sizeof info.serialNumber) == token.serial &&
           padded_text(info.label, sizeof info.label) == token.label &&
           padded_text(info.manufacturerID, sizeof info.manufacturerID) == token.manufacturer &&
           padded_text(info.model, sizeof info.model) == token.model;
}

bool token_present(const Token& token, CK_RV& rv) {
    CK_FUNCTION_LIST* f = token.module->functions;
    // Some modules (Yubico's ykcs11) see a card go only while they list
    // their slots: until then their slot and token information is the old.
    // The count alone is asked; what it says is not needed.
    CK_ULONG count = 0;
    calls::get_slot_list(f, CK_FALSE, nullptr, &count);
    CK_SLOT_INFO slot{};
    rv = calls::get_slot_info(f, token.slot, &slot);
    if (rv != CKR_OK) return false;
    if (!(slot.flags & CKF_TOKEN_PRESENT)) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return false;
    }
    CK_TOKEN_INFO info{};
    rv = calls::get_token_info(f, token.slot, &info);
    if (rv != CKR_OK) return false;
    // Another token in the same slot is not the certificate's token.
    if (!same_token(token, info)) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return false;
    }
    return true;
}

DWORD token_call_error(const Token& token, CK_RV rv) {
    note_failed_answer(rv);
    // Only an answer that says nothing of the cause costs the calls that
    // look for the token; every other answer is its own reason.
    bool says_nothing = rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR || rv == CKR_FUNCTION_FAILED;
    CK_RV presence = CKR_OK;
    if (says_nothing && !token_present(token, presence)) return SCARD_W_REMOVED_CARD;
    return error_from_ckr(rv);
}
}  // namespace platform
