/*
 * Loads PKCS#11 modules, reads their tokens into the store, explains an empty store and lets
 * everything go again. load_modules() takes either the one module named in the environment or
 * p11-kit's configured ones followed by an NSS database. Each module is initialised, its slots are
 * listed, and every token that passes the checks is read and added to the store. Modules and
 * tokens that are passed over leave a line or a count behind, from which explain_empty_store()
 * builds its report. That report calls into the modules, so it must come before release_modules().
 */
#include "platform/pkcs11/modules.h"

#include <p11-kit/p11-kit.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/errors.h"
#include "platform/pkcs11/diagnostics.h"
#include "platform/pkcs11/limits.h"
#include "platform/pkcs11/quirks.h"
#include "platform/progress.h"
#include "platform/text/printable.h"
#include "platform/pkcs11/token_reader.h"
#include "platform/pkcs11/uri.h"

namespace platform {
namespace {

std::string base_name(const char* path) {
    if (path == nullptr) return {};
    // "/usr/lib/token.so" gives "token.so"; a path without a slash is returned whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Takes ownership of a string p11-kit allocated: it is copied, then freed. Null gives an empty
// string.
std::string take_p11kit_string(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// "1 slot", "2 slots"
std::string counted(std::size_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// The slots with a token, each once; empty when the module is to be skipped
// (said on standard error).
std::vector<CK_SLOT_ID> slot_list(Module& module) {
    CK_FUNCTION_LIST* f = module.functions;
    // No size query: the first list has room for the slots any real module
    // has; a module with more answers CKR_BUFFER_TOO_SMALL with its count,
    // and is asked again (a slot may come between two calls).
    std::vector<CK_SLOT_ID> slots(limits::SLOTS_FIRST_TRY);
    CK_ULONG count = slots.size();
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        CK_ULONG room = slots.size();
        // The count goes in as the room available and comes back as the number of slots, so it is
        // set again before each try.
        count = room;
        rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            if (count > limits::SLOTS_PER_MODULE) {
                module.slot_list_failure = "C_GetSlotList counted " + std::to_string(count) +
                                           " slots, more than the " + std::to_string(limits::SLOTS_PER_MODULE) +
                                           " a module may have";
                tell_module(module, nullptr, module.slot_list_failure + "; the module is skipped");
                return {};
            }
            // Grows on every retry: with room for 16, an answer of 20 makes room for 20, while an
            // answer of 16 or less, which explains nothing, doubles it to 32.
            slots.assign(count > room ? count : 2 * room, 0);
            continue;
        }
        // A success with more slots than there was room for is refused, since resizing to that
        // count would add slot ids the list never held.
        if (rv == CKR_OK && count > room) {
            module.slot_list_failure =
                "C_GetSlotList gave " + std::to_string(count) + " slots for a list of " + std::to_string(room);
            tell_module(module, nullptr, module.slot_list_failure + "; the module is skipped");
            return {};
        }
        break;
    }
    // Still too small after three tries: the limit keeps a module that always asks for more from
    // holding the run in this loop.
    if (rv == CKR_BUFFER_TOO_SMALL) {
        module.slot_list_failure = "C_GetSlotList kept asking for more room";
        tell_module(module, nullptr, module.slot_list_failure + "; the module is skipped");
        return {};
    }
    if (rv != CKR_OK) {
        module.slot_list_failure = p11_kit_strerror(rv);
        tell_module(module, nullptr, failed_call("C_GetSlotList", rv) + "; the module is skipped");
        return {};
    }
    slots.resize(count);
    std::vector<CK_SLOT_ID> unique;
    for (CK_SLOT_ID slot : slots) {
        // Keeps the first of each id in the module's order, so 3, 5, 3 becomes 3, 5 and no token
        // is read twice.
        if (std::find(unique.begin(), unique.end(), slot) == unique.end()) unique.push_back(slot);
    }
    if (unique.size() != slots.size()) {
        tell_module(module, nullptr, "C_GetSlotList listed the same slot more than once; it is read once");
    }
    return unique;
}

void read_module(Store& store, Module& module, const TokenChoice& choice) {
    CK_FUNCTION_LIST* f = module.functions;
    std::vector<CK_SLOT_ID> slots;
    {
        ModuleWait wait(text::printable_utf8(module.file_name), "listing its tokens");
        slots = slot_list(module);
    }
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) {
            ++module.tokens_without_info;
            continue;
        }
        // Each skipped token goes into one counter only, the first that applies: an uninitialised
        // token is never compared with the choice.
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
            ++module.uninitialized_tokens;
            continue;
        }
        if (!choice.matches(info)) {
            ++module.unchosen_tokens;
            continue;
        }
        auto token = std::make_unique<Token>();
        // A plain pointer back to the module. It stays valid when the module is later moved into
        // the store, because only the owning pointer moves.
        token->module = &module;
        token->slot = slot;
        token->label = padded_text(info.label, sizeof info.label);
        token->serial = padded_text(info.serialNumber, sizeof info.serialNumber);
        token->model = padded_text(info.model, sizeof info.model);
        token->flags = info.flags;
        token->min_pin = info.ulMinPinLen;
        token->max_pin = info.ulMaxPinLen;
        // The token joins the store whatever the reading gave, so its failures can still be
        // reported from its own fields.
        read_token(store, *token);
        store.tokens.push_back(std::move(token));
    }
}

void read_initialised_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display,
                             const TokenChoice& choice) {
    auto module = std::make_unique<Module>();
    module->functions = functions;
    module->name = display;
    // Tells release_modules() that this module has to be finalised; callers get here only after a
    // successful initialise.
    module->initialized = true;
    std::string path = take_p11kit_string(p11_kit_module_get_filename(functions));
    keep_loaded_if_it_holds_on(path);
    module->file_name = base_name(path.c_str());
    // The file name is used in messages, so the display name stands in when p11-kit knows no path.
    if (module->file_name.empty()) module->file_name = display;
    read_module(store, *module, choice);
    store.modules.push_back(std::move(module));
}

// Says on standard error why a module or database gives the store nothing,
// and keeps the line for the empty store's explanation.
void leave_out(Store& store, const std::string& line) {
    write_error_line("signprobe: " + text::printable_utf8(line));
    // Kept as it came, not in printable form: whoever prints it later must convert it, as
    // explain_empty_store() does.
    store.left_out.push_back(line);
}

void add_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display, const TokenChoice& choice) {
    CK_RV rv = CKR_OK;
    {
        ModuleWait wait(text::printable_utf8(display), "starting");
        rv = p11_kit_module_initialize(functions);
    }
    // No Module is made for a failed start, so it is never finalised; the loaded library stays
    // with the store and is released from there.
    if (rv != CKR_OK) {
        leave_out(store, "PKCS#11 module " + display + ": cannot be initialised: " + p11_kit_strerror(rv) +
                             initialise_failure_hint(rv));
        return;
    }
    read_initialised_module(store, functions, display, choice);
}

void warn_nss_database(Store& store, const std::string& folder, const char* what, const std::string& reason) {
    leave_out(store, "NSS database " + folder + ": " + what + ": " + reason);
}

// The user's NSS database: the folder SIGNPROBE_NSSDB names (set but empty:
// none), else ~/.pki/nssdb when it holds a database in sql: format.
std::optional<std::string> nss_database_folder() {
    if (const char* named = std::getenv("SIGNPROBE_NSSDB")) {
        if (*named == 0) return std::nullopt;
        // A folder named on purpose is returned unchecked, so that a mistake in it is reported
        // later. The default folder below is dropped silently when it holds no database.
        return std::string(named);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == 0) return std::nullopt;
    std::string folder = std::string(home) + "/.pki/nssdb";
    struct stat info {};
    if (stat((folder + "/cert9.db").c_str(), &info) != 0) return std::nullopt;
    return folder;
}

// Why the folder cannot hold a database NSS's softoken opens, or "".
std::string nss_folder_problem(const std::string& folder) {
    // Checked from the outermost condition inwards, so the reason given is the first that fails,
    // and before softoken is loaded at all.
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return "no such folder";
    if (!S_ISDIR(info.st_mode)) return "not a folder";
    if (stat((folder + "/cert9.db").c_str(), &info) != 0) return "no cert9.db in it (only the sql: format is read)";
    return {};
}

// Opens the database read-only through NSS's softoken, as one more module
// whose tokens join the store; a failure is said on standard error and the
// store goes on without it.
void add_nss_database(Store& store, const std::string& folder, const TokenChoice& choice) {
    if (std::string problem = nss_folder_problem(folder); !problem.empty()) {
        warn_nss_database(store, folder, "cannot be opened", problem);
        return;
    }
    // Unmanaged: p11-kit would initialise it without the arguments it needs.
    store.nss_module = p11_kit_module_load(SIGNPROBE_SOFTOKN_PATH, P11_KIT_MODULE_UNMANAGED);
    if (store.nss_module == nullptr) {
        const char* why = p11_kit_message();
        warn_nss_database(store, folder, "skipped",
                          std::string("NSS's softoken ") + SIGNPROBE_SOFTOKN_PATH +
                              " cannot be loaded: " + (why ? why : "unknown"));
        return;
    }
    std::string arguments = softoken_init_arguments(folder);
    CK_C_INITIALIZE_ARGS init{};
    init.flags = CKF_OS_LOCKING_OK;
    // Softoken reads its parameter string through pReserved, so the string must stay alive and
    // unchanged until C_Initialize returns.
    init.pReserved = arguments.data();
    CK_RV rv = CKR_OK;
    {
        ModuleWait wait("the NSS database " + text::printable_utf8(folder), "opening it");
        rv = store.nss_module->C_Initialize(&init);
    }
    // The loaded library stays in store.nss_module, where release_modules() releases it without
    // finalising it.
    if (rv != CKR_OK) {
        warn_nss_database(store, folder, "cannot be opened", softoken_failure(rv));
        return;
    }
    read_initialised_module(store, store.nss_module, SIGNPROBE_SOFTOKN_PATH, choice);
}

bool load_chosen_modules(Store& store, const TokenChoice& choice) {
    // A named module replaces p11-kit's configuration and the NSS database alike. Set but empty
    // counts as not set, unlike SIGNPROBE_NSSDB, where empty means no database.
    if (const char* path = std::getenv("SIGNPROBE_MODULE"); path != nullptr && *path != 0) {
        store.single_module = p11_kit_module_load(path, 0);
        if (store.single_module == nullptr) {
            warn_module(path, "cannot be loaded", p11_kit_message());
            set_error(NTE_PROV_DLL_NOT_FOUND);
            return false;
        }
        add_module(store, store.single_module, path, choice);
        // add_module() returns nothing, so an empty list is how its failure shows. With a single
        // module that fails the whole load; among the configured ones it costs only that module.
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
    // The array ends with a null pointer and is kept whole in the store, because it is released as
    // one.
    for (CK_FUNCTION_LIST** m = store.p11kit_modules; *m != nullptr; ++m) {
        std::string name = take_p11kit_string(p11_kit_module_get_name(*m));
        // Trust-policy modules hold the system's anchors, not the user's certificates.
        if (p11_kit_module_get_flags(*m) & P11_KIT_MODULE_TRUSTED) {
            store.left_out.push_back("PKCS#11 module " + name + ": left out, a trust-policy module (the system's anchors)");
            continue;
        }
        add_module(store, *m, name, choice);
    }
    // After the configured modules: a card or token the user plugs in comes
    // first, and is what the run signs with.
    if (std::optional<std::string> folder = nss_database_folder()) add_nss_database(store, *folder, choice);
    // True even when no module could be used: an empty store is not an error at this point.
    return true;
}

}  // namespace

void warn_module(const std::string& name, const char* what, const char* reason) {
    tell_module(name, nullptr, std::string(what) + ": " + (reason ? reason : "unknown"));
}

bool load_modules(Store& store) {
    ignore_broken_connections();
    TokenChoice choice;
    // Read before any module is loaded, so a choice that cannot be used fails with the store still
    // untouched.
    if (!choice.load()) {
        set_error(E_INVALIDARG);
        return false;
    }
    return load_chosen_modules(store, choice);
}

// Meant for a store without certificates: it does not check this itself, yet ends the line of each
// readable token with "no X.509 certificate". The lines are gathered first and written together
// after the last module call.
void explain_empty_store(const Store& store) {
    std::vector<std::string> lines = {"signprobe: no certificate in the store; what it looked at:"};
    if (store.modules.empty() && store.left_out.empty()) {
        lines.push_back("  no PKCS#11 module: p11-kit's configuration names none");
    }
    for (const auto& module : store.modules) {
        std::string line = "  PKCS#11 module " + text::printable_utf8(module->name);
        // The file name is added only when it says something new: "/usr/lib/token.so" stands
        // alone, while a module configured as "token" is shown as "token (token.so)".
        if (base_name(module->name.c_str()) != module->file_name) {
            line += " (" + text::printable_utf8(module->file_name) + ")";
        }
        if (!module->slot_list_failure.empty()) {
            lines.push_back(line + ": the slot list could not be read: " + module->slot_list_failure);
            continue;
        }
        // Every slot, a reader without a card too; counted only here, where
        // an empty store makes the call worth it.
        CK_ULONG slots = 0;
        {
            ModuleWait wait(text::printable_utf8(module->file_name), "counting its slots");
            // A failed count is shown as 0 slots and does not stop the report.
            if (module->functions->C_GetSlotList(CK_FALSE, nullptr, &slots) != CKR_OK) slots = 0;
        }
        std::size_t tokens = 0;
        // Each comparison adds 1 or 0. Only tokens in the store count here; the skipped ones
        // follow from the module's counters.
        for (const auto& token : store.tokens) tokens += token->module == module.get();
        line += ": " + counted(slots, "slot") + ", " + counted(tokens, "token");
        if (module->uninitialized_tokens > 0) line += ", " + std::to_string(module->uninitialized_tokens) + " not initialised";
        if (module->tokens_without_info > 0) {
            line += ", " + std::to_string(module->tokens_without_info) + " whose information could not be read";
        }
        if (module->unchosen_tokens > 0) {
            line += ", " + std::to_string(module->unchosen_tokens) + " not matching SIGNPROBE_TOKEN";
        }
        lines.push_back(line);
        for (const auto& token : store.tokens) {
            if (token->module != module.get()) continue;
            line = "    " + token_title(*token) + ": ";
            if (!token->unread.empty()) {
                lines.push_back(line + "its objects could not be read: " + token->unread);
                continue;
            }
            line += counted(token->objects, "object");
            if (token->unread_objects > 0) {
                line += ", " + std::to_string(token->unread_objects) + " of them could not be read";
            }
            lines.push_back(line + ", no X.509 certificate");
        }
    }
    for (const auto& line : store.left_out) lines.push_back("  " + text::printable_utf8(line));
    for (const auto& line : lines) write_error_line(line);
}

// Undoes the loading from the inside out: sessions are closed while their module still runs,
// modules are finalised, and only then are the libraries released. The cleared flags and pointers
// make a second call do nothing. Tokens and modules stay listed, but their function tables must
// not be used afterwards.
void release_modules(Store& store) {
    for (auto& token : store.tokens) {
        if (token->has_session && token->module->initialized) token->module->functions->C_CloseSession(token->session);
        token->has_session = false;
    }
    for (auto& module : store.modules) {
        if (module->initialized) {
            ModuleWait wait(text::printable_utf8(module->file_name), "finishing");
            p11_kit_module_finalize(module->functions);
        }
        module->initialized = false;
    }
    // Released even when the module never started, since loading alone already took hold of it.
    if (store.single_module) p11_kit_module_release(store.single_module);
    if (store.nss_module) p11_kit_module_release(store.nss_module);
    if (store.p11kit_modules) p11_kit_modules_release(store.p11kit_modules);
    store.single_module = nullptr;
    store.nss_module = nullptr;
    store.p11kit_modules = nullptr;
}

}  // namespace platform
