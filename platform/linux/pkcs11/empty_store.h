// The explanation of a store that holds no certificate.
#pragma once

#include "platform/linux/pkcs11/model.h"

namespace platform {

// Says on standard error what was looked at, each module with its slots and
// tokens, the modules left out and why, and the tokens whose objects could
// not be read.
void explain_empty_store(const Store& store);

}  // namespace platform
