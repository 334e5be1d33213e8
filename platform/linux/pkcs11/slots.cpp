// The tokens in a module's slots: the slot list, checked, and each
// initialised token the choice takes, read into the store.
#include "platform/linux/pkcs11/slots.h"

#include <algorithm>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/limits.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/linux/pkcs11/token_reader.h"
#include "platform/linux/pkcs11/token_text.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

// The slots as listed, each once: a module that lists one twice is told.
std::vector<CK_SLOT_ID> listed_once(const Module& module, const std::vector<CK_SLOT_ID>& slots) {
    std::vector<CK_SLOT_ID> unique;
    for (CK_SLOT_ID slot : slots) {
        if (std::find(unique.begin(), unique.end(), slot) == unique.end()) unique.push_back(slot);
    }
    if (unique.size() != slots.size()) {
        tell_module(module, nullptr, "C_GetSlotList listed the same slot more than once: each is read once");
    }
    return unique;
}

// The slots with a token, each once; empty when the module is to be skipped
// (said on standard error).
std::vector<CK_SLOT_ID> slot_list(Module& module) {
    CK_FUNCTION_LIST* f = module.functions;
    // No size query: the first list has room for the slots any real module
    // has; a module with more answers CKR_BUFFER_TOO_SMALL with its count,
    // and is asked again (a slot may come between two calls).
    std::vector<CK_SLOT_ID> slots(limits::SLOTS_FIRST_TRY);
    CK_ULONG count = slots.size();
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        CK_ULONG room = slots.size();
        count = room;
        rv = calls::get_slot_list(f, CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            if (count > limits::SLOTS_PER_MODULE) {
                module.slot_list_failure = "C_GetSlotList counted " + std::to_string(count) + " slots, more than the " +
                                           std::to_string(limits::SLOTS_PER_MODULE) + " a module may have";
                tell_module(module, nullptr, module.slot_list_failure + "; the module is skipped");
                return {};
            }
            slots.assign(count > room ? count : 2 * room, 0);
            continue;
        }
        if (rv == CKR_OK && count > room) {
            module.slot_list_failure =
                "C_GetSlotList gave " + std::to_string(count) + " slots for a list of " + std::to_string(room);
            tell_module(module, nullptr, module.slot_list_failure + "; the module is skipped");
            return {};
        }
        break;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) {
        module.slot_list_failure = "C_GetSlotList kept asking for more room";
        tell_module(module, nullptr, module.slot_list_failure + "; the module is skipped");
        return {};
    }
    if (rv != CKR_OK) {
        module.slot_list_failure = rv_description(rv);
        tell_module(module, nullptr, failed_call("C_GetSlotList", rv) + "; the module is skipped");
        return {};
    }
    slots.resize(count);
    return listed_once(module, slots);
}

// Leaves in the store, from `first` on (one token's certificates), only
// those the choice's object attributes match; returns how many went. What
// goes is still the token's: an authority on the chosen ones' paths (the
// issuers a chosen read looked for, or any of a token read whole).
std::size_t keep_chosen_certificates(Store& store, Token& token, std::size_t first, const TokenChoice& choice) {
    auto& all = store.certificates;
    auto unchosen = std::stable_partition(all.begin() + static_cast<std::ptrdiff_t>(first), all.end(),
                                          [&](const auto& c) { return choice.matches_certificate(c->label, c->id); });
    std::size_t removed = static_cast<std::size_t>(all.end() - unchosen);
    for (auto at = unchosen; at != all.end(); ++at) token.authorities.push_back(std::move((*at)->value));
    all.erase(unchosen, all.end());
    for (std::size_t i = first; i < all.size(); ++i) all[i]->index = i;
    return removed;
}

// A card no driver of the module recognises may sit in a slot that is not
// listed as one with a token (OpenSC's, where every application the card's
// drivers know was refused): the slot itself says a token is present, and
// the token's information answers CKR_TOKEN_NOT_RECOGNIZED. Every slot is
// asked, once, only of a module that gave the store no certificate: the
// count is the empty store's explanation's too.
void look_into_every_slot(Module& module, const std::vector<CK_SLOT_ID>& with_token) {
    CK_FUNCTION_LIST* f = module.functions;
    ModuleWait wait(text::printable_utf8(module.file_name), "counting its slots");
    CK_ULONG count = 0;
    if (calls::get_slot_list(f, CK_FALSE, nullptr, &count) != CKR_OK) return;
    module.all_slots_counted = true;
    module.all_slots = count;
    if (count == 0 || count > limits::SLOTS_PER_MODULE || count <= with_token.size()) return;
    std::vector<CK_SLOT_ID> slots(count);
    CK_ULONG listed = count;
    if (calls::get_slot_list(f, CK_FALSE, slots.data(), &listed) != CKR_OK || listed > count) return;
    slots.resize(listed);
    for (CK_SLOT_ID slot : slots) {
        if (std::find(with_token.begin(), with_token.end(), slot) != with_token.end()) continue;
        CK_SLOT_INFO info{};
        if (calls::get_slot_info(f, slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT)) continue;
        CK_TOKEN_INFO token{};
        if (calls::get_token_info(f, slot, &token) != CKR_TOKEN_NOT_RECOGNIZED) continue;
        ++module.unrecognised_tokens;
        module.unrecognised_cards.push_back(padded_text(info.slotDescription, sizeof info.slotDescription));
    }
}

// Answers by which a module says the card has gone.
bool says_card_gone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SLOT_ID_INVALID;
}

// Whether the token's card went away while it was read: asked only of a
// token whose reading failed or found nothing (OpenSC then answers
// CKR_DEVICE_REMOVED or CKR_TOKEN_NOT_PRESENT; ykcs11 leaves the token
// listed, its search finding nothing), so a healthy token costs no call.
void check_still_there(Token& token) {
    if (token.objects > 0 && token.unread.empty() && token.unread_objects == 0) return;
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_SLOT_INFO slot{};
    CK_RV rv = calls::get_slot_info(f, token.slot, &slot);
    if (rv == CKR_OK && !(slot.flags & CKF_TOKEN_PRESENT)) {
        token.removed_while_read = true;
    } else if (says_card_gone(rv)) {
        token.removed_while_read = true;
        token.removed_answer = rv;
    } else {
        CK_TOKEN_INFO info{};
        rv = calls::get_token_info(f, token.slot, &info);
        if (says_card_gone(rv)) {
            token.removed_while_read = true;
            token.removed_answer = rv;
        }
    }
    if (token.removed_while_read) {
        token.gone = true;
        tell_token(token, "the card went away while it was read" +
                              (token.removed_answer != CKR_OK ? " (" + rv_name(token.removed_answer) + ")"
                                                              : std::string(" (its slot holds no token now)")));
    }
}

// The slot's description, the reader's name on a card's slot; empty when
// the slot does not answer.
std::string slot_description(const Module& module, CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    if (calls::get_slot_info(module.functions, slot, &info) != CKR_OK) return {};
    return padded_text(info.slotDescription, sizeof info.slotDescription);
}

// The earlier token of the store that this one is, or null. A token without
// a serial number is told by its information from no other of its model, so
// it is the same only where the reader's view of it is too (the same slot
// description); only then is its slot asked.
Token* earlier_same_token(const Store& store, const Module& module, CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
    for (const auto& earlier : store.tokens) {
        if (!same_token(*earlier, info)) continue;
        if (earlier->serial.empty() &&
            slot_description(*earlier->module, earlier->slot) != slot_description(module, slot)) {
            continue;
        }
        return earlier->same_as != nullptr ? earlier->same_as : earlier.get();
    }
    return nullptr;
}

}  // namespace

void tell_look_alikes_apart(Store& store) {
    for (const auto& token : store.tokens) {
        const Token* self = token->same_as != nullptr ? token->same_as : token.get();
        bool serial_tells = false;
        bool module_tells = false;
        bool look_alike = false;
        for (const auto& other : store.tokens) {
            const Token* them = other->same_as != nullptr ? other->same_as : other.get();
            if (them == self || other->label != token->label) continue;
            look_alike = true;
            serial_tells = serial_tells || other->serial != token->serial;
            module_tells = module_tells || other->module->file_name != token->module->file_name;
        }
        if (!look_alike) continue;
        if (serial_tells && !token->serial.empty()) {
            token->told_apart_by = "serial " + token->serial;
        } else if (module_tells) {
            token->told_apart_by = token->module->file_name;
        } else {
            token->told_apart_by = "slot " + std::to_string(token->slot) + " of " + token->module->file_name;
        }
    }
}

void read_slots(Store& store, Module& module, const TokenChoice& choice) {
    CK_FUNCTION_LIST* f = module.functions;
    std::vector<CK_SLOT_ID> slots;
    {
        ModuleWait wait(text::printable_utf8(module.file_name), "listing its tokens");
        slots = slot_list(module);
    }
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        CK_RV rv = calls::get_token_info(f, slot, &info);
        if (rv == CKR_TOKEN_NOT_RECOGNIZED) {
            ++module.unrecognised_tokens;
            module.unrecognised_cards.push_back(slot_description(module, slot));
            continue;
        }
        if (rv != CKR_OK) {
            ++module.tokens_without_info;
            continue;
        }
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
            ++module.uninitialized_tokens;
            continue;
        }
        if (!choice.matches(info)) {
            ++module.unchosen_tokens;
            module.unchosen_token_uris.push_back(choosing_uri(info));
            continue;
        }
        auto token = std::make_unique<Token>();
        token->module = &module;
        token->slot = slot;
        token->label = padded_text(info.label, sizeof info.label);
        token->serial = padded_text(info.serialNumber, sizeof info.serialNumber);
        token->model = padded_text(info.model, sizeof info.model);
        token->manufacturer = padded_text(info.manufacturerID, sizeof info.manufacturerID);
        token->flags = info.flags;
        token->min_pin = info.ulMinPinLen;
        token->max_pin = info.ulMaxPinLen;
        token->same_as = earlier_same_token(store, module, slot, info);
        std::size_t first = store.certificates.size();
        read_token(store, *token, choice);
        check_still_there(*token);
        // What the read left unread was counted already.
        token->unchosen_certificates += keep_chosen_certificates(store, *token, first, choice);
        store.tokens.push_back(std::move(token));
    }
    bool gave_certificates = false;
    for (const auto& certificate : store.certificates) {
        gave_certificates = gave_certificates || certificate->token->module == &module;
    }
    if (!gave_certificates && module.slot_list_failure.empty()) look_into_every_slot(module, slots);
}

}  // namespace platform
