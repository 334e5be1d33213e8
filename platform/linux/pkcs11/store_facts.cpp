#include "platform/linux/pkcs11/store_facts.h"

#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

// Allocated once at first use and not deleted, so the facts can still be read while other statics
// are being destroyed at exit.
StoreFacts& kept() {
    static auto* facts = new StoreFacts;
    return *facts;
}

std::string counted(std::size_t n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

}  // namespace

void note_store_facts(const Store& store) {
    StoreFacts facts;
    for (const auto& module : store.modules) {
        StoreFacts::Module m;
        m.name = text::printable_utf8(module->name);
        m.file = text::printable_utf8(module->file_name);
        if (!module->slot_list_failure.empty()) {
            m.problem = "the slot list could not be read: " + text::printable_utf8(module->slot_list_failure);
        }
        m.remote_address = text::printable_utf8(module->remote_address);
        m.remote_unreachable = module->remote_unreachable;
        if (module->remote_unreachable && m.problem.empty()) {
            m.problem = "nothing answers at " + m.remote_address + ": its p11-kit server is not running";
        }
        for (const auto& reader : module->unrecognised_cards)
            m.unrecognised_cards.push_back(text::printable_utf8(reader));
        for (const auto& uri : module->unchosen_token_uris) facts.unmatched_tokens.push_back(text::printable_utf8(uri));
        facts.modules.push_back(std::move(m));
        std::string title = "PKCS#11 module " + text::printable_utf8(module->name) + ": ";
        if (module->unrecognised_tokens > 0) {
            facts.left_out.push_back(
                {Reason::card_not_recognised,
                 title + counted(module->unrecognised_tokens, "card") + " not recognised (token not recognized)"});
        }
        if (module->uninitialized_tokens > 0) {
            facts.left_out.push_back({Reason::token_not_initialised,
                                      title + counted(module->uninitialized_tokens, "token") + " not initialised"});
        }
        if (module->tokens_without_info > 0) {
            facts.left_out.push_back(
                {Reason::token_info_unreadable,
                 title + counted(module->tokens_without_info, "token") + " whose information could not be read"});
        }
        if (module->unchosen_tokens > 0) {
            facts.left_out.push_back({Reason::not_chosen, title + counted(module->unchosen_tokens, "token") +
                                                              " not matching SIGNPROBE_TOKEN"});
        }
    }
    for (const auto& token : store.tokens) {
        StoreFacts::Token t;
        t.module = text::printable_utf8(token->module->name);
        t.label = text::printable_utf8(token->label);
        t.manufacturer = text::printable_utf8(token->manufacturer);
        t.model = text::printable_utf8(token->model);
        t.serial = text::printable_utf8(token->serial);
        t.flags = token->flags;
        t.flag_names = token_flag_names(token->flags);
        t.pin_locked = (token->flags & CKF_USER_PIN_LOCKED) != 0;
        t.pin_final_try = (token->flags & CKF_USER_PIN_FINAL_TRY) != 0;
        t.pin_count_low = (token->flags & CKF_USER_PIN_COUNT_LOW) != 0;
        t.removed = token->removed_while_read;
        if (token->removed_answer != CKR_OK) t.removed_answer = rv_name(token->removed_answer);
        for (const auto& certificate : store.certificates) t.certificates += certificate->token == token.get();
        facts.tokens.push_back(std::move(t));
        std::string title = token_title(*token) + ": ";
        if (token->removed_while_read) {
            std::string answer = token->removed_answer != CKR_OK ? " (" + rv_name(token->removed_answer) + ")" : "";
            facts.left_out.push_back({Reason::card_removed, title + "the card went away while it was read" + answer});
        }
        if (!token->unread.empty()) {
            facts.left_out.push_back({Reason::objects_unreadable,
                                      title + "its objects could not be read: " + text::printable_utf8(token->unread)});
        }
        if (token->unread_objects > 0) {
            facts.left_out.push_back(
                {Reason::objects_unreadable, title + counted(token->unread_objects, "object") + " could not be read"});
        }
        if (token->unchosen_certificates > 0) {
            facts.left_out.push_back(
                {Reason::not_chosen,
                 title + counted(token->unchosen_certificates, "X.509 certificate") + " not matching SIGNPROBE_TOKEN"});
        }
    }
    for (const auto& line : store.left_out) facts.left_out.push_back({line.reason, text::printable_utf8(line.words)});
    facts.open_problem = {store.open_problem.reason, text::printable_utf8(store.open_problem.words)};
    facts.token_choice = text::printable_utf8(store.token_choice);
    facts.pcscd_not_running = store.pcscd_not_running;
    facts.pcscd_socket = text::printable_utf8(store.pcscd_socket);
    facts.token_choice_escaped = text::printable_utf8(store.token_choice_escaped);
    kept() = std::move(facts);
}

// Returns a copy, which a later note_store_facts() does not change.
StoreFacts last_store_facts() { return kept(); }

}  // namespace platform
