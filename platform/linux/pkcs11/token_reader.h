// Reading one token into the store: its certificates, and the facts of the
// key with each certificate's id.
#pragma once

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/uri.h"

namespace platform {

// Appends the token's X.509 certificates to the store; a token that cannot
// be read is named on standard error and adds none. A choice by id or
// object reads only the objects it may choose (and what they need); the
// caller still leaves out the certificates it does not match.
void read_token(Store& store, Token& token, const TokenChoice& choice);

}  // namespace platform
