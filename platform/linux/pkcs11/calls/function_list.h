// The checks of a module's function list: the modules known by their file
// name, the entries each one's own list lacks (p11-kit's list for it may
// hide them behind its own), and the answer a call to a NULL entry gets.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <set>
#include <string>

namespace platform::calls::detail {

struct KnownModule {
    std::string file_name;
    std::set<std::string> missing;  // NULL in the module's own list
    std::set<std::string> told;     // missing entries already said on standard error
};

struct Registry {
    std::map<const CK_FUNCTION_LIST*, KnownModule> modules;
    // The module's own list as load_module saw it, by p11-kit's list for it.
    std::map<const CK_FUNCTION_LIST*, const CK_FUNCTION_LIST*> own_lists;
};

Registry& registry();
// The module as add_module made it known, or nullptr.
KnownModule* known(const CK_FUNCTION_LIST* f);
// Its file name, or "(unknown module)".
std::string module_file_name(const CK_FUNCTION_LIST* f);

// The entries the platform calls that this list lacks.
std::set<std::string> missing_entries(const CK_FUNCTION_LIST* own);
// A NULL entry: the module's fault, said once a module and entry; the call
// answers CKR_FUNCTION_NOT_SUPPORTED.
CK_RV missing(const CK_FUNCTION_LIST* f, const char* function);

// The module's entry, or nullptr when it has none.
template <typename Entry>
Entry entry(const CK_FUNCTION_LIST* f, Entry CK_FUNCTION_LIST::*member, const char* function) {
    if (f == nullptr) return nullptr;
    KnownModule* m = known(f);
    if (m != nullptr && m->missing.count(function)) return nullptr;
    return f->*member;
}

// The module's own C_GetFunctionList, from its library: CKR_OK and `own`
// set, or why not.
CK_RV own_function_list(void* library, const std::string& file_name, CK_FUNCTION_LIST** own);

}  // namespace platform::calls::detail
