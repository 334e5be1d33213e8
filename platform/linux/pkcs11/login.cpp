#include "platform/linux/pkcs11/login.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/pkcs11/failure_facts.h"
#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

// Lines on standard error name the token by its label, made printable.
void tell(const Token& token, const char* before, const char* after) {
    write_error_line(std::string("signprobe: ") + before + "\"" + text::printable_utf8(token.label) + "\"" + after);
}

// A low count and a PIN to be changed are told once a PIN step; on the last
// try that line says more than a low count.
void tell_counters(const Token& token, Login& login, CK_FLAGS flags) {
    if (login.counters_told) return;
    login.counters_told = true;
    if ((flags & CKF_USER_PIN_COUNT_LOW) && !(flags & CKF_USER_PIN_FINAL_TRY)) {
        tell(token, "the PIN of ", " was entered wrongly since its last use: few tries are left");
    }
    if (flags & CKF_USER_PIN_TO_BE_CHANGED) {
        tell(token, "the PIN of ", " is to be changed (the token says so); signprobe does not change it");
    }
}

bool has_pin_pad(const Token& token) { return (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }

// A PIN pad in a slot whose token cannot be taken out is no card reader
// (gnome-keyring's module asks in a window of its own): the user is told to
// enter the PIN where the token asks for it, not on a reader.
void tell_pin_pad(const Token& token, const std::string& after) {
    CK_SLOT_INFO slot{};
    bool reader = calls::get_slot_info(token.module->functions, token.slot, &slot) == CKR_OK &&
                  (slot.flags & CKF_REMOVABLE_DEVICE) != 0;
    if (reader) {
        tell(token, "enter the PIN on the reader of ", after.c_str());
    } else {
        tell(token, "enter the PIN of ", (" where the token asks for it" + after).c_str());
    }
}

// The counters as the token has them after a wrong PIN, for the verdict.
void note_counters_after_wrong_pin(const Token& token) {
    CK_TOKEN_INFO info{};
    if (calls::get_token_info(token.module->functions, token.slot, &info) != CKR_OK) return;
    if (info.flags & CKF_USER_PIN_LOCKED) {
        note_pin_tries_left(0);
    } else if (info.flags & CKF_USER_PIN_FINAL_TRY) {
        note_pin_tries_left(1);
    } else {
        note_pin_tries_left(-1, (info.flags & CKF_USER_PIN_COUNT_LOW) != 0);
    }
}
}  // namespace

bool HeldPin::hold(const BYTE* pin, std::size_t length) {
    pin_.clear();
    return pin_.append(pin, length);
}

void describe_pin_target(const Token& token, Login& login, bool for_prompt, PinTarget& target) {
    target.label = token.label;
    target.told_apart_by = token.told_apart_by;
    target.reader = has_pin_pad(token);
    // The reader asks for the PIN itself, and without a prompt nothing is
    // asked: the PIN step reads the flags then, if there is one.
    if (target.reader || !for_prompt) return;
    CK_TOKEN_INFO info{};
    // A token that does not answer is left to the PIN step, which tells why.
    if (calls::get_token_info(token.module->functions, token.slot, &info) != CKR_OK) return;
    target.locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
    target.last_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    if (!target.locked) tell_counters(token, login, info.flags);
}

namespace {
thread_local bool pin_presented = false;
}  // namespace

bool last_login_presented_pin() { return pin_presented; }

DWORD log_in(const Token& token, CK_SESSION_HANDLE session, Login& login, const BYTE* pin) {
    pin_presented = false;
    // The PIN source would not present this one (a NUL inside, say).
    if (login.origin == PinOrigin::refused) return SCARD_E_INVALID_CHV;
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_ULONG length = std::strlen(reinterpret_cast<const char*>(pin));
    bool reader = length == 0 && has_pin_pad(token);
    // Logged in already (the PIN step of another of its keys): presenting
    // the PIN again as the user would be a call the token refuses, on a
    // card a round trip.
    if (token.user_logged_in) {
        login.through_reader = reader;
        return ERROR_SUCCESS;
    }

    // The counters as they are now, just before a try would be spent.
    CK_TOKEN_INFO info{};
    CK_RV rv = calls::get_token_info(f, token.slot, &info);
    if (rv != CKR_OK) return token_call_error(token, rv);
    // Another token in the slot is not the certificate's, nor is its PIN.
    if (!same_token(token, info)) return SCARD_W_REMOVED_CARD;
    if (info.flags & CKF_USER_PIN_LOCKED) {
        tell(token, "the PIN of ", " is locked: it is not presented");
        note_pin_tries_left(0);
        return SCARD_W_CHV_BLOCKED;
    }
    tell_counters(token, login, info.flags);
    bool last_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    if (last_try && login.origin == PinOrigin::environment) {
        tell(token, "the PIN of ",
             " has one try left: SIGNPROBE_PIN is not presented, as a wrong one would lock it; run without "
             "SIGNPROBE_PIN to enter the PIN at the prompt, which uses that last try");
        note_pin_tries_left(1);
        return SCARD_W_CANCELLED_BY_USER;
    }
    if (last_try && login.origin == PinOrigin::prompt) {
        // It came to the last try while the prompt, which did not say so, waited.
        tell(token, "the PIN of ", " now has one try left: the PIN typed is not presented");
        note_pin_tries_left(1);
        return SCARD_W_CANCELLED_BY_USER;
    }
    // An empty PIN is never spent as a try.
    if (!reader && (length == 0 || pin_length_refused(token, length))) return SCARD_E_INVALID_CHV;

    if (reader) {
        tell_pin_pad(token, last_try ? " (last try before the PIN locks)" : "");
    }
    auto* text = reader ? nullptr : const_cast<CK_UTF8CHAR*>(reinterpret_cast<const CK_UTF8CHAR*>(pin));
    pin_presented = text != nullptr;
    rv = calls::login(f, session, CKU_USER, text, reader ? 0 : length);
    if (rv == CKR_PIN_INCORRECT) note_counters_after_wrong_pin(token);
    if (rv == CKR_PIN_LOCKED) note_pin_tries_left(0);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return token_call_error(token, rv);
    login.through_reader = reader;
    return ERROR_SUCCESS;
}

DWORD log_in_for_signature(const Token& token, CK_SESSION_HANDLE session, Login& login) {
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_RV rv = CKR_OK;
    if (login.through_reader) {
        tell_pin_pad(token, " again, for this signature");
        rv = calls::login(f, session, CKU_CONTEXT_SPECIFIC, nullptr, 0);
    } else if (login.held.held()) {
        rv = calls::login(f, session, CKU_CONTEXT_SPECIFIC, login.held.data(), login.held.size());
    } else {
        // No PIN was presented: the signature tells the login is missing.
        return ERROR_SUCCESS;
    }
    login.held.wipe();
    return rv == CKR_OK ? ERROR_SUCCESS : token_call_error(token, rv);
}

bool logged_in(const Token& token, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    return calls::get_session_info(token.module->functions, session, &info) == CKR_OK &&
           (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

}  // namespace platform
