// Loading the store's modules (p11-kit's configuration and the user's NSS
// database, or SIGNPROBE_MODULE alone), and letting them go.
#include "platform/linux/pkcs11/modules.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/linux/pkcs11/nss_database.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/linux/pkcs11/services.h"
#include "platform/linux/pkcs11/slots.h"
#include "platform/linux/pkcs11/uri.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"

namespace platform {

std::string base_name(const char* path) {
    if (path == nullptr) return {};
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string take_p11kit_string(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// The module's file name, as lines name it; its configured name without one.
static std::string module_file_name(CK_FUNCTION_LIST* functions, const std::string& display) {
    std::string path = take_p11kit_string(p11_kit_module_get_filename(functions));
    std::string file_name = base_name(path.c_str());
    return file_name.empty() ? display : file_name;
}

void read_initialised_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display,
                             const TokenChoice& choice) {
    auto module = std::make_unique<Module>();
    module->functions = functions;
    module->name = display;
    module->initialized = true;
    std::string path = take_p11kit_string(p11_kit_module_get_filename(functions));
    keep_loaded_if_it_holds_on(path);
    module->file_name = module_file_name(functions, display);
    read_slots(store, *module, choice);
    store.modules.push_back(std::move(module));
}

// Says on standard error why a module or database gives the store nothing,
// and keeps the line for the empty store's explanation.
void leave_out(Store& store, Reason reason, const std::string& line) {
    write_error_line("signprobe: " + text::printable_utf8(line));
    store.left_out.push_back({reason, line});
}

namespace {

// A path with a slash is the user's, from the working directory (p11-kit
// would take a relative one from its module folder); a bare file name is
// looked up in p11-kit's module folder.
std::string module_file(const std::string& path) {
    if (path.find('/') == std::string::npos || path.front() == '/') return path;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

void add_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display, const TokenChoice& choice) {
    calls::add_module(functions, module_file_name(functions, display));
    CK_RV rv = CKR_OK;
    {
        ModuleWait wait(text::printable_utf8(display), "starting");
        rv = calls::initialize_module(functions);
    }
    if (rv != CKR_OK) {
        std::string file = base_name(take_p11kit_string(p11_kit_module_get_filename(functions)).c_str());
        if (file.empty()) file = base_name(display.c_str());
        leave_out(store, Reason::module_failed,
                  "PKCS#11 module " + display + ": cannot be initialised: " + rv_description(rv) + " (" + rv_name(rv) +
                      ")" + initialise_failure_hint(rv, file));
        return;
    }
    read_initialised_module(store, functions, display, choice);
}

DWORD load_chosen_modules(Store& store, const TokenChoice& choice) {
    if (std::optional<std::string> path = settings::module()) {
        std::string why;
        store.single_module = calls::load_module(module_file(*path), 0, why);
        if (store.single_module == nullptr) {
            warn_module(*path, "cannot be loaded", why.c_str());
            store.open_problem = {Reason::module_not_found, "PKCS#11 module " + *path + ": cannot be loaded: " + why};
            return NTE_PROV_DLL_NOT_FOUND;
        }
        add_module(store, store.single_module, *path, choice);
        if (store.modules.empty()) {
            if (!store.left_out.empty()) store.open_problem = store.left_out.back();
            return NTE_PROV_DLL_NOT_FOUND;
        }
        look_at_services(store);
        return ERROR_SUCCESS;
    }
    std::string why;
    store.p11kit_modules = calls::load_configured_modules(why);
    if (store.p11kit_modules == nullptr) {
        write_error_line("signprobe: cannot load the PKCS#11 modules: " + why);
        store.open_problem = {Reason::module_not_found, "cannot load the PKCS#11 modules: " + why};
        return NTE_PROV_DLL_NOT_FOUND;
    }
    for (CK_FUNCTION_LIST** m = store.p11kit_modules; *m != nullptr; ++m) {
        std::string name = take_p11kit_string(p11_kit_module_get_name(*m));
        // Trust-policy modules hold the system's anchors, not the user's certificates.
        if (p11_kit_module_get_flags(*m) & P11_KIT_MODULE_TRUSTED) {
            store.left_out.push_back(
                {Reason::trust_policy_module,
                 "PKCS#11 module " + name + ": left out, a trust-policy module (the system's anchors)"});
            continue;
        }
        add_module(store, *m, name, choice);
    }
    // After the configured modules: a card or token the user plugs in comes
    // first, and is what the run signs with.
    if (std::optional<std::string> folder = nss_database_folder()) {
        std::string problem;
        if (CK_FUNCTION_LIST* nss = open_nss_database(store, *folder, problem)) {
            read_initialised_module(store, nss, nss_softoken_path(), choice);
        } else {
            leave_out(store, Reason::nss_database_unusable, problem);
        }
    }
    look_at_services(store);
    return ERROR_SUCCESS;
}

}  // namespace

void warn_module(const std::string& name, const char* what, const char* reason) {
    tell_module(name, nullptr, std::string(what) + ": " + (reason ? reason : "unknown"));
}

DWORD load_modules(Store& store) {
    ignore_broken_connections();
    TokenChoice choice;
    if (!choice.load()) {
        store.open_problem = {Reason::token_choice_invalid, choice.problem()};
        return E_INVALIDARG;
    }
    store.token_choice = choice.written();
    store.token_choice_escaped = choice.escaped();
    DWORD loaded = load_chosen_modules(store, choice);
    tell_look_alikes_apart(store);
    return loaded;
}

void release_modules(Store& store) {
    for (auto& token : store.tokens) {
        if (token->module->initialized) {
            token->session.close();
        } else {
            token->session.abandon();
        }
    }
    for (auto& module : store.modules) {
        if (module->initialized) {
            ModuleWait wait(text::printable_utf8(module->file_name), "finishing");
            calls::finalize_module(module->functions);
        }
        module->initialized = false;
    }
    if (store.single_module) calls::release_module(store.single_module);
    if (store.nss_module) calls::release_module(store.nss_module);
    if (store.p11kit_modules) calls::release_configured_modules(store.p11kit_modules);
    store.single_module = nullptr;
    store.nss_module = nullptr;
    store.p11kit_modules = nullptr;
}

}  // namespace platform
