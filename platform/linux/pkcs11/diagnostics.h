// What the platform tells on standard error about a module: a module that
// broke a rule or a limit (what it did, and what is skipped for it), or one
// that could not do what was asked. One format for every such line:
//   signprobe: PKCS#11 module <file>: [token "<label>": ]<what>
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace platform {

struct Module;
struct Token;

// The module's and the token's text is made printable here.
void tell_module(const std::string& module_name, const Token* token, const std::string& what);
void tell_module(const Module& module, const Token* token, const std::string& what);
void tell_token(const Token& token, const std::string& what);

// A module's answer, the one way it is said on standard error:
// "CKR_GENERAL_ERROR (internal error)".
std::string answer_text(CK_RV rv);
// "C_GetSlotList failed: CKR_GENERAL_ERROR (internal error)"
std::string failed_call(const char* function, CK_RV rv);

// How a token is named in waits and lines: "token \"<label>\"", printable.
std::string token_title(const Token& token);

}  // namespace platform
