// Reading one token into the store: its certificates, and the facts of the
// key with each certificate's id.
#pragma once

#include "platform/linux/pkcs11/model.h"

namespace platform {

// Appends the token's X.509 certificates to the store; a token that cannot
// be read is named on standard error and adds none.
void read_token(Store& store, Token& token);

}  // namespace platform
