// The user's NSS database in the store.
#pragma once

#include <optional>
#include <string>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/uri.h"

namespace platform {

// The folder SIGNPROBE_NSSDB names (set but empty: none), else ~/.pki/nssdb
// when it holds a database in sql: format.
std::optional<std::string> nss_database_folder();

// Opens the database read-only through NSS's softoken, as one more module
// whose tokens join the store; a failure is said on standard error and the
// store goes on without it.
void add_nss_database(Store& store, const std::string& folder, const TokenChoice& choice);

}  // namespace platform
