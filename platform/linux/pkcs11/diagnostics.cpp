#include "platform/linux/pkcs11/diagnostics.h"

#include <cstdio>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/module_line.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/shared/text/printable.h"

namespace platform {

void tell_module(const std::string& module_name, const Token* token, const std::string& what) {
    tell_module_file(module_name, token != nullptr ? token_title(*token) + ": " + what : what);
}

void tell_module(const Module& module, const Token* token, const std::string& what) {
    tell_module(module.file_name, token, what);
}

void tell_token(const Token& token, const std::string& what) { tell_module(*token.module, &token, what); }

std::string answer_text(CK_RV rv) {
    // p11-kit's words for it, as a parenthesis: the capital of their first
    // word lowered, unless it begins a name ("PIN").
    std::string words = rv_description(rv);
    if (words.size() > 1 && words[0] >= 'A' && words[0] <= 'Z' && words[1] >= 'a' && words[1] <= 'z') {
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    }
    return rv_name(rv) + " (" + words + ")";
}

std::string failed_call(const char* function, CK_RV rv) {
    return std::string(function) + " failed: " + answer_text(rv);
}

std::string token_title(const Token& token) { return "token \"" + text::printable_utf8(token.label) + "\""; }

}  // namespace platform
