// p11-kit's loader, and the module made known, started and finished: the
// call layer's calls that are not a module's own functions.
#include <p11-kit/p11-kit.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/calls/function_list.h"
#include "platform/linux/pkcs11/calls/guards.h"
#include "platform/linux/pkcs11/calls/module_files.h"
#include "platform/linux/pkcs11/calls/trace.h"
#include "platform/linux/pkcs11/names.h"

namespace platform::calls {

using namespace detail;

namespace {

std::string base_name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CK_FUNCTION_LIST* load_module(const std::string& path, int flags, std::string& why) {
    std::string file_name = base_name_of(path);
    // Opened here first, so the module's list is seen before p11-kit uses
    // it; p11-kit's own opening below then shares this one. A bare file
    // name is p11-kit's, from its module folder.
    std::string file = path.find('/') == std::string::npos ? std::string(SIGNPROBE_P11KIT_MODULE_PATH) + "/" + path
                                                           : path;
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    CK_FUNCTION_LIST* own = nullptr;
    if (library != nullptr) {
        CK_RV rv = own_function_list(library, file_name, &own);
        if (rv == CKR_OK && own == nullptr) {
            dlclose(library);
            why = "C_GetFunctionList answered CKR_OK without a function list";
            return nullptr;
        }
    }
    CK_FUNCTION_LIST* module = nullptr;
    {
        Call call(file_name, "p11_kit_module_load", "loading it");
        module = p11_kit_module_load(path.c_str(), flags);
        call.returned();
    }
    // p11-kit keeps the library open: the module's list stays valid.
    if (module != nullptr && own != nullptr) registry().own_lists[module] = own;
    if (library != nullptr) dlclose(library);
    if (module == nullptr) {
        const char* message = p11_kit_message();
        why = message != nullptr ? message : "unknown";
    }
    if (tracing())
        trace(file_name, "p11_kit_module_load(" + path + ") = " + (module != nullptr ? "loaded" : "failed: " + why));
    return module;
}

CK_FUNCTION_LIST** load_configured_modules(std::string& why) {
    // p11-kit would call into a list a module answered CKR_OK without: such
    // a module stops the loading before p11-kit meets it. The libraries stay
    // open until p11-kit has them, so none is loaded twice.
    std::vector<void*> opened;
    for (const std::string& path : configured_module_libraries()) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) continue;  // p11-kit says why
        opened.push_back(library);
        CK_FUNCTION_LIST* own = nullptr;
        if (own_function_list(library, base_name_of(path), &own) == CKR_OK && own == nullptr) {
            why = "PKCS#11 module " + path + ": C_GetFunctionList answered CKR_OK without a function list";
            for (void* open : opened) dlclose(open);
            if (tracing()) trace("p11-kit", "p11_kit_modules_load() not called: " + why);
            return nullptr;
        }
    }
    CK_FUNCTION_LIST** modules = nullptr;
    {
        Call call("p11-kit", "p11_kit_modules_load", "loading the configured modules");
        modules = p11_kit_modules_load(nullptr, 0);
        call.returned();
    }
    if (modules == nullptr) {
        const char* message = p11_kit_message();
        why = message != nullptr ? message : "unknown";
    }
    for (void* open : opened) dlclose(open);
    std::size_t count = 0;
    for (CK_FUNCTION_LIST** m = modules; m != nullptr && *m != nullptr; ++m) ++count;
    if (tracing())
        trace("p11-kit",
              "p11_kit_modules_load() = " + (modules != nullptr ? number(count) + " modules" : "failed: " + why));
    return modules;
}

void forget_module(CK_FUNCTION_LIST* functions) {
    registry().modules.erase(functions);
    registry().own_lists.erase(functions);
}

void release_module(CK_FUNCTION_LIST* module) {
    std::string name = module_file_name(module);
    {
        Call call(name, "p11_kit_module_release", "letting it go");
        p11_kit_module_release(module);
        call.returned();
    }
    trace(name, "p11_kit_module_release()");
    forget_module(module);
}

void release_configured_modules(CK_FUNCTION_LIST** modules) {
    std::vector<CK_FUNCTION_LIST*> listed;
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) listed.push_back(*m);
    {
        Call call("p11-kit", "p11_kit_modules_release", "letting the modules go");
        p11_kit_modules_release(modules);
        call.returned();
    }
    trace("p11-kit", "p11_kit_modules_release()");
    for (CK_FUNCTION_LIST* m : listed) forget_module(m);
}

void add_module(CK_FUNCTION_LIST* functions, const std::string& file_name) {
    KnownModule module;
    module.file_name = file_name;
    if (functions == nullptr) {
        registry().modules[functions] = module;
        return;
    }
    // p11-kit's list for a managed module is its own, which may hide the
    // module's holes; the module's list is the one load_module saw, or is
    // asked of its library, which p11-kit has open already.
    const CK_FUNCTION_LIST* own = nullptr;
    void* library = nullptr;
    auto seen = registry().own_lists.find(functions);
    if (seen != registry().own_lists.end()) {
        own = seen->second;
    } else {
        char* path = p11_kit_module_get_filename(functions);
        library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
        std::free(path);
        CK_FUNCTION_LIST* asked = nullptr;
        if (library != nullptr && own_function_list(library, file_name, &asked) == CKR_OK) own = asked;
    }
    module.missing = missing_entries(functions);
    if (own != nullptr) {
        for (const std::string& name : missing_entries(own)) module.missing.insert(name);
    }
    registry().modules[functions] = module;
    if (library != nullptr) dlclose(library);
}

namespace {

// One of p11-kit's calls that make the module's own: the module's entry
// `function` made through `through` ("p11_kit_module_initialize"), in a wait
// and traced.
CK_RV through_p11_kit(CK_FUNCTION_LIST* f, const char* function, const char* doing, const char* through,
                      CK_RV (*call_it)(CK_FUNCTION_LIST*)) {
    std::string name = module_file_name(f);
    CK_RV rv = CKR_OK;
    {
        Call call(name, function, doing);
        rv = call_it(f);
        call.returned();
    }
    if (tracing()) trace(name, std::string(through) + "() = " + rv_name(rv));
    return rv;
}

}  // namespace

CK_RV initialize_module(CK_FUNCTION_LIST* f) {
    // p11-kit calls these itself once the module is initialised, and would
    // call into nothing.
    if (entry(f, &CK_FUNCTION_LIST::C_Initialize, "C_Initialize") == nullptr) return missing(f, "C_Initialize");
    if (entry(f, &CK_FUNCTION_LIST::C_Finalize, "C_Finalize") == nullptr) return missing(f, "C_Finalize");
    if (entry(f, &CK_FUNCTION_LIST::C_CloseSession, "C_CloseSession") == nullptr) return missing(f, "C_CloseSession");
    return through_p11_kit(f, "C_Initialize", "starting", "p11_kit_module_initialize", p11_kit_module_initialize);
}

CK_RV finalize_module(CK_FUNCTION_LIST* f) {
    if (entry(f, &CK_FUNCTION_LIST::C_Finalize, "C_Finalize") == nullptr) return missing(f, "C_Finalize");
    return through_p11_kit(f, "C_Finalize", "finishing", "p11_kit_module_finalize", p11_kit_module_finalize);
}

}  // namespace platform::calls
