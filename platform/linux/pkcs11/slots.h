// The tokens in a module's slots.
#pragma once

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/uri.h"

namespace platform {

// Reads every initialised token of the module that the choice takes, with
// its objects, into the store; counts the others on the module.
void read_slots(Store& store, Module& module, const TokenChoice& choice);

}  // namespace platform
