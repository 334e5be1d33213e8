// The fault module's plumbing, as faults.cpp sees it: every PKCS#11 function
// of the module goes through the faults configured for it, then to the real
// module. faults.cpp holds the faults themselves; fault_module.cpp the
// loading, the configuration and the pass-through.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace faults {

// Every function of a version 2.40 function list, in its order.
#define FAULT_MODULE_FUNCTIONS(X)                                                                                   \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo)             \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN)         \
    X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)           \
    X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)            \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)        \
    X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit)     \
    X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate)               \
    X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit)   \
    X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit)        \
    X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate)                   \
    X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey)     \
    X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

enum class Function {
#define FAULT_MODULE_ENUM(name) name,
    FAULT_MODULE_FUNCTIONS(FAULT_MODULE_ENUM)
#undef FAULT_MODULE_ENUM
};
const char* function_name(Function function);
std::optional<Function> function_named(std::string_view name);

struct Active;

// A fault's handler for one function: it gets the configured fault, the rest
// of the chain (later faults, then the real module) and the call's arguments,
// and answers in the module's place.
template <typename F>
struct HandlerOf;
template <typename... Args>
struct HandlerOf<CK_RV (*)(Args...)> {
    using Next = std::function<CK_RV(Args...)>;
    using type = CK_RV (*)(const Active&, const Next&, Args...);
};
template <typename F>
using Handler = typename HandlerOf<F>::type;

// What a fault hooks: any function by its name, and `every` around each call
// of any function (before the function's own handlers).
struct Hooks {
#define FAULT_MODULE_HOOK(name) Handler<CK_##name> name = nullptr;
    FAULT_MODULE_FUNCTIONS(FAULT_MODULE_HOOK)
#undef FAULT_MODULE_HOOK
    CK_RV (*every)(const Active&, Function, const std::function<CK_RV()>&) = nullptr;
};

// One entry of the fault table.
struct Fault {
    const char* name;
    const char* params;  // the parameters it takes, separated by spaces
    const char* hooks;   // where it hooks, for people
    const char* does;    // what it does, for people
    Hooks handlers;
};

// The table, in faults.cpp.
const std::vector<Fault>& fault_table();

// A fault as configured: its table entry and its parameters.
struct Active {
    const Fault* fault = nullptr;
    std::map<std::string, std::string> params;
    int line = 0;

    bool has(const std::string& key) const { return params.count(key) != 0; }
    std::string text(const std::string& key, const std::string& fallback = {}) const;
    // Decimal or 0x-hexadecimal.
    std::uint64_t number(const std::string& key, std::uint64_t fallback) const;
    // CKA_ name or number; CKR_ name or number.
    CK_ATTRIBUTE_TYPE attribute(const std::string& key, CK_ATTRIBUTE_TYPE fallback) const;
    CK_RV rv(const std::string& key, CK_RV fallback) const;
    // function=: whether this call is one the fault is limited to (any when unset).
    bool applies_to(Function function) const;
    // label=: whether the object's CKA_LABEL is this one (any object when unset).
    bool object_matches(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) const;
    // token=: whether the slot's token label is this one (any token when unset).
    bool token_matches(CK_SLOT_ID slot) const;
};

// The real module, for faults that need to ask it something of their own.
CK_FUNCTION_LIST* real();

// Names of the constants that configurations use.
std::optional<CK_ATTRIBUTE_TYPE> attribute_named(std::string_view name);
std::optional<CK_RV> rv_named(std::string_view name);
// The name of a return value, "CKR_GENERAL_ERROR"; its hex for one without a name here.
std::string rv_name(CK_RV rv);

}  // namespace faults
