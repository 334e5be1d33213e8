// The user's NSS database, opened read-only through NSS's softoken as one
// more module of the store.
#include "platform/linux/pkcs11/nss_database.h"

#include <p11-kit/p11-kit.h>

#include <sys/stat.h>

#include <cstring>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"

namespace platform {
std::optional<std::string> nss_database_folder() {
    // A folder the setting names is returned unchecked, so that add_nss_database can say what is
    // wrong with it.
    if (std::optional<std::string> named = settings::nss_database()) {
        if (named->empty()) return std::nullopt;
        return named;
    }
    std::optional<std::string> home = settings::home();
    if (!home) return std::nullopt;
    std::string folder = *home + "/.pki/nssdb";
    struct stat info {};
    // The default folder counts only with a cert9.db in it; without one the result is empty and
    // load_chosen_modules goes on with no message.
    if (stat((folder + "/cert9.db").c_str(), &info) != 0) return std::nullopt;
    return folder;
}

namespace {

// Why the folder cannot hold a database NSS's softoken opens, or "".
std::string nss_folder_problem(const std::string& folder) {
    struct stat info {};
    // From the general to the particular, so the reason given is the first thing that fails.
    if (stat(folder.c_str(), &info) != 0) return "no such folder";
    if (!S_ISDIR(info.st_mode)) return "not a folder";
    if (stat((folder + "/cert9.db").c_str(), &info) != 0) return "no cert9.db in it (only the sql: format is read)";
    return {};
}

// "NSS database <folder>: <what>: <reason>", the store's left-out line.
std::string nss_database_problem(const std::string& folder, const char* what, const std::string& reason) {
    return "NSS database " + folder + ": " + what + ": " + reason;
}

}  // namespace

const char* nss_softoken_path() { return SIGNPROBE_SOFTOKN_PATH; }

CK_FUNCTION_LIST* open_nss_database(Store& store, const std::string& folder, std::string& problem) {
    if (std::string why = nss_folder_problem(folder); !why.empty()) {
        problem = nss_database_problem(folder, "cannot be opened", why);
        return nullptr;
    }
    // Unmanaged: p11-kit would initialise it without the arguments it needs.
    std::string why;
    store.nss_module = calls::load_module(SIGNPROBE_SOFTOKN_PATH, P11_KIT_MODULE_UNMANAGED, why);
    if (store.nss_module == nullptr) {
        problem = nss_database_problem(
            folder, "skipped", std::string("NSS's softoken ") + SIGNPROBE_SOFTOKN_PATH + " cannot be loaded: " + why);
        return nullptr;
    }
    const char* slash = std::strrchr(SIGNPROBE_SOFTOKN_PATH, '/');
    calls::add_module(store.nss_module, slash != nullptr ? slash + 1 : SIGNPROBE_SOFTOKN_PATH);
    std::string arguments = softoken_init_arguments(folder);
    CK_C_INITIALIZE_ARGS init{};
    init.flags = CKF_OS_LOCKING_OK;
    init.pReserved = arguments.data();
    CK_RV rv = CKR_OK;
    {
        ModuleWait wait("the NSS database " + text::printable_utf8(folder), "opening it");
        rv = calls::initialize(store.nss_module, &init);
    }
    if (rv != CKR_OK) {
        problem = nss_database_problem(folder, "cannot be opened", softoken_failure(rv));
        return nullptr;
    }
    return store.nss_module;
}

}  // namespace platform
