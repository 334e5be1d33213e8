// Every call into a PKCS#11 module, and into p11-kit's loader for one, is
// made here and nowhere else. A module is someone else's code, so each call
//   - checks the module's entry: a NULL one is the module's fault, said once
//     on standard error, and the call answers CKR_FUNCTION_NOT_SUPPORTED;
//   - sets the lengths the module only writes (a size query's, a search's
//     count) to UNSET_LENGTH first, and a slot list's last place: a length
//     left so was not given (a buffer's length, which the module reads,
//     cannot be marked: attributes.cpp sizes a value that fills its first
//     buffer exactly, and a signature is checked against the certificate);
//   - clears every buffer and structure the module is to write into, so
//     that what it leaves unwritten reads as zeros (an empty label, a
//     blank field), never as the bytes another object left there;
//   - is a ModuleWait, so no call keeps the user waiting without a progress
//     line, and the report is written out before it;
//   - ends a child the module forked inside it, silently, and ends the run
//     with status 1 and a line when the module calls exit() inside it;
//   - with SIGNPROBE_TRACE=1, writes one line on standard error: the call,
//     the arguments that matter and the answer by its name (a PIN only by
//     its length).
// This header is the call layer's one interface; its parts are in calls/
// (the wrappers, the function list's checks, the loader, p11-kit's module
// files, the guards around a call, the time limits, the trace and the error
// policy on token calls).
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "platform/platform.h"

namespace platform::calls {

// What a module is never expected to write as a length: a length found so
// after the call was left untouched.
constexpr CK_ULONG UNSET_LENGTH = CK_UNAVAILABLE_INFORMATION - 1;

// ---- p11-kit's loader --------------------------------------------------
// p11_kit_module_load, the module's own C_GetFunctionList asked first: a
// module answering CKR_OK without a list is not handed to p11-kit (which
// would call into nothing); nullptr then, with `why` set.
CK_FUNCTION_LIST* load_module(const std::string& path, int flags, std::string& why);
// p11_kit_modules_load: the modules of p11-kit's configuration; nullptr
// with `why` set when they cannot be loaded.
CK_FUNCTION_LIST** load_configured_modules(std::string& why);

// p11_kit_module_release and p11_kit_modules_release: the libraries let go.
void release_module(CK_FUNCTION_LIST* module);
void release_configured_modules(CK_FUNCTION_LIST** modules);

// Makes the module known by its file name for the lines about it, and
// learns which entries its own function list lacks (p11-kit's list for it
// may hide them behind its own entries). Before any other call on it.
void add_module(CK_FUNCTION_LIST* functions, const std::string& file_name);
// Forgets the module, once it is let go.
void forget_module(CK_FUNCTION_LIST* functions);

// p11_kit_module_initialize and p11_kit_module_finalize. A module without
// one of the entries p11-kit then calls by itself (C_Initialize,
// C_Finalize, C_CloseSession) is not initialised.
CK_RV initialize_module(CK_FUNCTION_LIST* f);
CK_RV finalize_module(CK_FUNCTION_LIST* f);
// C_Initialize itself, for a module p11-kit does not manage.
CK_RV initialize(CK_FUNCTION_LIST* f, CK_C_INITIALIZE_ARGS* args);
// C_Finalize itself, for a module p11-kit does not manage.
CK_RV finalize(CK_FUNCTION_LIST* f);

// ---- the module's functions ------------------------------------------
CK_RV get_slot_list(CK_FUNCTION_LIST* f, CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count);
CK_RV get_slot_info(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SLOT_INFO* info);
CK_RV get_token_info(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_TOKEN_INFO* info);
CK_RV open_session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session);
CK_RV close_session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session);
CK_RV get_session_info(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
CK_RV login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length);
CK_RV get_attribute_value(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count);
CK_RV find_objects_init(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count);
CK_RV find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                   CK_ULONG* count);
CK_RV find_objects_final(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session);
CK_RV sign_init(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size, CK_BYTE* signature,
           CK_ULONG* length);

}  // namespace platform::calls

// ---- the error policy on every token call (calls/policy.cpp) -----------
namespace platform {

struct Token;

// Whether this token information is the token's: the same label,
// manufacturer, model and serial. A module that lists one token under two
// slots, or two modules that reach one token, show it so; another token put
// in the slot does not.
bool same_token(const Token& token, const CK_TOKEN_INFO& info);

// Whether the certificate's token is still in its slot; rv tells why not.
bool token_present(const Token& token, CK_RV& rv);
// The last-error code for a failed call on the token: a removed card when
// the token has gone, whatever the module answered.
DWORD token_call_error(const Token& token, CK_RV rv);

}  // namespace platform
