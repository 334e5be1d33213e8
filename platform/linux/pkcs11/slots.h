// The tokens in a module's slots.
#pragma once

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/uri.h"

namespace platform {

// Reads every initialised token of the module that the choice takes, with
// its objects, into the store; counts the others on the module.
void read_slots(Store& store, Module& module, const TokenChoice& choice);

// Once every module is read: each token that shares its label with another
// token of the store (not the same token) is given what tells it apart, its
// serial number where theirs differ, else its module's file name.
void tell_look_alikes_apart(Store& store);

}  // namespace platform
