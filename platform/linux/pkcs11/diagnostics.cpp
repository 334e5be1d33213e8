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
    char code[32];
    std::snprintf(code, sizeof code, " (0x%lX)", static_cast<unsigned long>(rv));
    return rv_description(rv) + std::string(code);
}

std::string failed_call(const char* function, CK_RV rv) { return std::string(function) + " failed: " + answer_text(rv); }

std::string token_title(const Token& token) { return "token \"" + text::printable_utf8(token.label) + "\""; }

}  // namespace platform
