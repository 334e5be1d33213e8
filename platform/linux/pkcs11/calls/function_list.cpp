#include "platform/linux/pkcs11/calls/function_list.h"

#include <dlfcn.h>

#include "platform/linux/pkcs11/calls/guards.h"
#include "platform/linux/pkcs11/calls/trace.h"
#include "platform/linux/pkcs11/module_line.h"
#include "platform/linux/pkcs11/names.h"

// The entries the platform calls, by name, for the check of a module's own
// function list.
#define SIGNPROBE_CALLED_ENTRIES(X)                                                                                 \
    X(C_Initialize)                                                                                                 \
    X(C_Finalize)                                                                                                   \
    X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_OpenSession) X(C_CloseSession) X(C_GetSessionInfo)      \
        X(C_Login) X(C_GetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_SignInit) \
            X(C_Sign)

namespace platform::calls::detail {

Registry& registry() {
    static Registry* r = new Registry;  // kept: a call may come in late
    return *r;
}

KnownModule* known(const CK_FUNCTION_LIST* f) {
    auto found = registry().modules.find(f);
    return found == registry().modules.end() ? nullptr : &found->second;
}

std::string module_file_name(const CK_FUNCTION_LIST* f) {
    KnownModule* m = known(f);
    return m != nullptr ? m->file_name : std::string("(unknown module)");
}

std::set<std::string> missing_entries(const CK_FUNCTION_LIST* own) {
    std::set<std::string> out;
#define SIGNPROBE_CHECK_ENTRY(name) \
    if (own->name == nullptr) out.insert(#name);
    SIGNPROBE_CALLED_ENTRIES(SIGNPROBE_CHECK_ENTRY)
#undef SIGNPROBE_CHECK_ENTRY
    return out;
}

// A NULL entry: the module's fault, said once a module and entry.
CK_RV missing(const CK_FUNCTION_LIST* f, const char* function) {
    KnownModule* m = known(f);
    std::string name = module_file_name(f);
    bool first = m == nullptr || m->told.insert(function).second;
    if (first) {
        tell_module_file(name,
                         std::string("its function list has no ") + function + "; the call fails as not supported");
    }
    if (tracing())
        trace(name, std::string(function) + " = " + rv_name(CKR_FUNCTION_NOT_SUPPORTED) + " (no such entry)");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The module's own C_GetFunctionList, from its library: CKR_OK and `own`
// set, or why not.
CK_RV own_function_list(void* library, const std::string& file_name, CK_FUNCTION_LIST** own) {
    *own = nullptr;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get_list == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_RV rv = CKR_OK;
    {
        Call call(file_name, "C_GetFunctionList", "loading it");
        rv = get_list(own);
        call.returned();
    }
    if (tracing()) {
        trace(file_name, "C_GetFunctionList() = " + rv_name(rv) + (rv == CKR_OK && *own == nullptr ? ", no list" : ""));
    }
    return rv;
}

}  // namespace platform::calls::detail
