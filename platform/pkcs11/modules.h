// Loading the store's modules (p11-kit's configuration and the user's NSS
// database, or SIGNPROBE_MODULE alone) and the tokens in their slots, and
// letting them go.
#pragma once

#include <string>

#include "platform/pkcs11/model.h"

namespace platform {

// Loads every module with its tokens and their objects into the store.
// Fails with the last error set, having said on standard error why.
bool load_modules(Store& store);
void release_modules(Store& store);

// Names a module on standard error with what went wrong.
void warn_module(const std::string& name, const char* what, const char* reason);

// For a store that holds no certificate: says on standard error what was
// looked at, each module with its slots and tokens, the modules left out
// and why, and the tokens whose objects could not be read.
void explain_empty_store(const Store& store);

}  // namespace platform
