// What an empty store looked at, told on standard error.
#include "platform/linux/pkcs11/empty_store.h"

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/modules.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

// "1 slot", "2 slots"
std::string counted(std::size_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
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
    CK_ULONG slots = 0;
    {
        ModuleWait wait(text::printable_utf8(module.file_name), "counting its slots");
        if (calls::get_slot_list(module.functions, CK_FALSE, nullptr, &slots) != CKR_OK) slots = 0;
    }
    std::size_t tokens = 0;
    for (const auto& token : store.tokens) tokens += token->module == &module;
    line += ": " + counted(slots, "slot") + ", " + counted(tokens, "token");
    if (module.uninitialized_tokens > 0) {
        line += ", " + std::to_string(module.uninitialized_tokens) + " not initialised";
    }
    if (module.tokens_without_info > 0) {
        line += ", " + std::to_string(module.tokens_without_info) + " whose information could not be read";
    }
    if (module.unchosen_tokens > 0) {
        line += ", " + std::to_string(module.unchosen_tokens) + " not matching SIGNPROBE_TOKEN";
    }
    return line;
}

// A token's line: its objects, and why none of them is a certificate here.
std::string token_line(const Token& token) {
    std::string line = "    " + token_title(token) + ": ";
    if (!token.unread.empty()) return line + "its objects could not be read: " + token.unread;
    line += counted(token.objects, "object");
    if (token.unread_objects > 0) line += ", " + std::to_string(token.unread_objects) + " of them could not be read";
    if (token.unchosen_certificates > 0) {
        return line + ", " + counted(token.unchosen_certificates, "X.509 certificate") +
               " not matching SIGNPROBE_TOKEN";
    }
    return line + ", no X.509 certificate";
}

}  // namespace

void explain_empty_store(const Store& store) {
    std::vector<std::string> lines = {"signprobe: no certificate in the store; what it looked at:"};
    if (store.modules.empty() && store.left_out.empty()) {
        lines.push_back("  no PKCS#11 module: p11-kit's configuration names none");
    }
    for (const auto& module : store.modules) {
        lines.push_back(module_line(store, *module));
        // A module whose slot list could not be read has no tokens to tell.
        if (!module->slot_list_failure.empty()) continue;
        for (const auto& token : store.tokens) {
            if (token->module == module.get()) lines.push_back(token_line(*token));
        }
    }
    for (const auto& line : store.left_out) lines.push_back("  " + text::printable_utf8(line));
    for (const auto& line : lines) write_error_line(line);
}

}  // namespace platform
