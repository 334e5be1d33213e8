// The user's NSS database in the store.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>

#include "platform/linux/pkcs11/model.h"

namespace platform {

// The folder SIGNPROBE_NSSDB names (set but empty: none), else ~/.pki/nssdb
// when it holds a database in sql: format.
std::optional<std::string> nss_database_folder();

// Opens the database read-only through NSS's softoken, held in
// store.nss_module, for its tokens to join the store (the caller reads them,
// so that this file needs nothing of the module loading above it). Null when
// it cannot be opened, with the store's left-out line for it in `problem`.
CK_FUNCTION_LIST* open_nss_database(Store& store, const std::string& folder, std::string& problem);

// The softoken's path, as the store names the module.
const char* nss_softoken_path();

}  // namespace platform
