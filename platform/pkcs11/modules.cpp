#include "platform/pkcs11/modules.h"

#include <p11-kit/p11-kit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/pkcs11/token_reader.h"
#include "platform/pkcs11/uri.h"

namespace platform {
namespace {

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

void read_module(Store& store, Module& module) {
    CK_FUNCTION_LIST* f = module.functions;
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return;
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
        auto token = std::make_unique<Token>();
        token->module = &module;
        token->slot = slot;
        token->label = padded_text(info.label, sizeof info.label);
        token->serial = padded_text(info.serialNumber, sizeof info.serialNumber);
        token->model = padded_text(info.model, sizeof info.model);
        token->flags = info.flags;
        token->min_pin = info.ulMinPinLen;
        token->max_pin = info.ulMaxPinLen;
        read_token(store, *token);
        store.tokens.push_back(std::move(token));
    }
}

void add_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display) {
    CK_RV rv = p11_kit_module_initialize(functions);
    if (rv != CKR_OK) {
        warn_module(display, "cannot be initialised", p11_kit_strerror(rv));
        return;
    }
    auto module = std::make_unique<Module>();
    module->functions = functions;
    module->initialized = true;
    module->file_name = base_name(take_p11kit_string(p11_kit_module_get_filename(functions)).c_str());
    if (module->file_name.empty()) module->file_name = display;
    read_module(store, *module);
    store.modules.push_back(std::move(module));
}

}  // namespace

void warn_module(const std::string& name, const char* what, const char* reason) {
    std::fprintf(stderr, "signprobe: PKCS#11 module %s: %s: %s\n", name.c_str(), what, reason ? reason : "unknown");
}

bool load_modules(Store& store) {
    if (const char* path = std::getenv("SIGNPROBE_MODULE"); path != nullptr && *path != 0) {
        store.single_module = p11_kit_module_load(path, 0);
        if (store.single_module == nullptr) {
            warn_module(path, "cannot be loaded", p11_kit_message());
            set_error(NTE_PROV_DLL_NOT_FOUND);
            return false;
        }
        add_module(store, store.single_module, path);
        if (store.modules.empty()) {
            set_error(NTE_PROV_DLL_NOT_FOUND);
            return false;
        }
        return true;
    }
    store.p11kit_modules = p11_kit_modules_load(nullptr, 0);
    if (store.p11kit_modules == nullptr) {
        std::fprintf(stderr, "signprobe: cannot load the PKCS#11 modules: %s\n",
                     p11_kit_message() ? p11_kit_message() : "unknown");
        set_error(NTE_PROV_DLL_NOT_FOUND);
        return false;
    }
    for (CK_FUNCTION_LIST** m = store.p11kit_modules; *m != nullptr; ++m) {
        // Trust-policy modules hold the system's anchors, not the user's certificates.
        if (p11_kit_module_get_flags(*m) & P11_KIT_MODULE_TRUSTED) continue;
        add_module(store, *m, take_p11kit_string(p11_kit_module_get_name(*m)));
    }
    return true;
}

void release_modules(Store& store) {
    for (auto& module : store.modules) {
        if (module->initialized) p11_kit_module_finalize(module->functions);
        module->initialized = false;
    }
    if (store.single_module) p11_kit_module_release(store.single_module);
    if (store.p11kit_modules) p11_kit_modules_release(store.p11kit_modules);
    store.single_module = nullptr;
    store.p11kit_modules = nullptr;
}

}  // namespace platform
