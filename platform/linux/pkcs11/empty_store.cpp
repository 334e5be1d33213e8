// What an empty store looked at, told on standard error.
#include "platform/linux/pkcs11/empty_store.h"

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/modules.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/shared/error_output.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

// "1 slot", "2 slots"
std::string counted(std::size_t n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

// The module as a card user knows it.
std::string card_module_name(const std::string& file_name) {
    return file_name == "opensc-pkcs11.so" ? "OpenSC" : text::printable_utf8(file_name);
}

// "the reader", "reader \"A\"", "readers \"A\" and \"B\"": the readers by
// their names where the module gives them.
std::string readers(const std::vector<std::string>& names) {
    std::vector<std::string> named;
    for (const auto& name : names) {
        if (!name.empty()) named.push_back("\"" + text::printable_utf8(name) + "\"");
    }
    if (named.empty()) return "the reader";
    std::string out = named.size() == 1 ? "reader " : "readers ";
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0) out += i + 1 == named.size() ? " and " : ", ";
        out += named[i];
    }
    return out;
}

// A module's line: its slots (every one, a reader without a card too,
// counted only here, where an empty store makes the call worth it) and
// tokens, and what kept tokens out.
std::string module_line(const Store& store, const Module& module) {
    std::string line = "  PKCS#11 module " + text::printable_utf8(module.name);
    if (base_name(module.name.c_str()) != module.file_name) line += " (" + text::printable_utf8(module.file_name) + ")";
    if (!module.slot_list_failure.empty()) {
        return line + ": the slot list could not be read: " + module.slot_list_failure;
    }
    CK_ULONG slots = module.all_slots;
    if (!module.all_slots_counted) {
        ModuleWait wait(text::printable_utf8(module.file_name), "counting its slots");
        if (calls::get_slot_list(module.functions, CK_FALSE, nullptr, &slots) != CKR_OK) slots = 0;
    }
    std::size_t tokens = 0;
    for (const auto& token : store.tokens) tokens += token->module == &module;
    line += ": " + counted(slots, "slot") + ", " + counted(tokens, "token");
    if (module.uninitialized_tokens > 0) {
        line += ", " + std::to_string(module.uninitialized_tokens) + " not initialised";
    }
    // A slot that says it holds a token the module cannot describe holds a
    // card it does not know, not an empty reader.
    if (module.unrecognised_tokens > 0) {
        line += ", " + std::to_string(module.unrecognised_tokens) +
                " not recognised (token not recognized: a card is in " + readers(module.unrecognised_cards) + ", and " +
                card_module_name(module.file_name) + " does not know it)";
    }
    if (module.tokens_without_info > 0) {
        line += ", " + std::to_string(module.tokens_without_info) +
                " whose information could not be read (a card is in the reader, and " +
                card_module_name(module.file_name) + " cannot read it)";
    }
    if (slots == 0) line += slotless_module_hint(module.file_name);
    if (module.remote_unreachable) {
        line += " (nothing answers at " + text::printable_utf8(module.remote_address) +
                ": its p11-kit server is not running)";
    }
    if (module.file_name == "opensc-pkcs11.so" && store.pcscd_not_running) {
        line += " (pcscd is not running: nothing answers at " + text::printable_utf8(store.pcscd_socket) +
                ", and OpenSC reaches the card readers through it)";
    }
    if (module.unchosen_tokens > 0) {
        line += ", " + std::to_string(module.unchosen_tokens) + " not matching SIGNPROBE_TOKEN";
    }
    return line;
}

// A token's line: its objects, and why none of them is a certificate here;
// that certificates it keeps private are not seen before the login.
std::string token_line(const Token& token, bool& behind_login) {
    std::string line = "    " + token_title(token) + ": ";
    // What it held before it went is not all it holds: neither its objects
    // nor a login says more.
    if (token.removed_while_read) {
        line += "the card went away while it was read";
        if (token.removed_answer != CKR_OK) line += " (" + rv_name(token.removed_answer) + ")";
        return line;
    }
    if (!token.unread.empty()) return line + "its objects could not be read: " + token.unread;
    line += counted(token.objects, "object");
    if (token.unread_objects > 0) line += ", " + std::to_string(token.unread_objects) + " of them could not be read";
    if (token.unchosen_certificates > 0) {
        return line + ", " + counted(token.unchosen_certificates, "X.509 certificate") +
               " not matching SIGNPROBE_TOKEN";
    }
    if (token.left_out_authorities > 0) {
        line += ", no personal X.509 certificate: " + counted(token.left_out_authorities, "certificate") +
                " marked as trust anchor or authority left out";
    } else {
        line += ", no X.509 certificate";
    }
    if (token.flags & CKF_LOGIN_REQUIRED) {
        line += "; certificates it keeps private show only after the login";
        behind_login = true;
    }
    return line;
}

}  // namespace

void explain_empty_store(const Store& store) {
    std::vector<std::string> lines;
    bool behind_login = false;
    if (store.modules.empty() && store.left_out.empty()) {
        lines.push_back("  no PKCS#11 module: p11-kit's configuration names none");
    }
    for (const auto& module : store.modules) {
        lines.push_back(module_line(store, *module));
        // A module whose slot list could not be read has no tokens to tell.
        if (!module->slot_list_failure.empty()) continue;
        for (const auto& token : store.tokens) {
            if (token->module == module.get()) lines.push_back(token_line(*token, behind_login));
        }
    }
    for (const auto& line : store.left_out) lines.push_back("  " + text::printable_utf8(line.words));
    if (behind_login) {
        lines.push_back(
            "  signprobe lists what a token shows before the login; it logs in only to sign with a "
            "certificate it listed");
    }
    // What was looked at is a note: the lines of its faults came before.
    if (error_output::quiet()) return;
    error_output::message("no certificate in the store; what it looked at:");
    for (const auto& line : lines) error_output::write_line(line);
}

}  // namespace platform
