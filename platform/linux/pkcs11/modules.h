// Loading the store's modules (p11-kit's configuration and the user's NSS
// database, or SIGNPROBE_MODULE alone) and the tokens in their slots, and
// letting them go.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/uri.h"
#include "platform/platform.h"

namespace platform {

// Loads every module with its tokens and their objects into the store.
// ERROR_SUCCESS, or the code the store's opening fails with, having said on
// standard error why.
DWORD load_modules(Store& store);
void release_modules(Store& store);

// A module p11-kit has initialised (or the softoken, by hand), read with its
// tokens into the store.
void read_initialised_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display,
                             const TokenChoice& choice);

// Says on standard error why a module or database gives the store nothing,
// and keeps the line for the empty store's explanation.
void leave_out(Store& store, Reason reason, const std::string& line);

// Names a module on standard error with what went wrong.
void warn_module(const std::string& name, const char* what, const char* reason);

// The file name of a path; p11-kit's allocated text, taken and freed.
std::string base_name(const char* path);
std::string take_p11kit_string(char* text);

}  // namespace platform
