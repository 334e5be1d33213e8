// Every behaviour of a real module that the platform works around, in one
// list, with what it does and why. A new quirk gets an entry here and, where
// it takes code, a function here that the code meeting the module calls.
//
// - A PIN of a length the token does not take (SoftHSM2 answers it as
//   CKR_PIN_INCORRECT, as if it were merely wrong, which hides why it was
//   refused): pin_length_refused() checks it against the token's
//   ulMinPinLen/ulMaxPinLen before C_Login (login.cpp).
// - A removed token answered with a general error (CKR_GENERAL_ERROR,
//   CKR_DEVICE_ERROR, ...) rather than CKR_DEVICE_REMOVED or
//   CKR_TOKEN_NOT_PRESENT: after a failed token call, token_call_error()
//   checks that the token is still there (token_present()) and reports a
//   removed card when it is not (provider.cpp, login.cpp).
// - Private keys hidden before the login (tokens with CKF_LOGIN_REQUIRED;
//   SoftHSM2 keeps CKA_PRIVATE keys out of every search until then): the
//   public key with the same CKA_ID stands for the private one in the
//   listing (public_half_stands_for_private_key(), token_reader.cpp), and
//   the private key is looked up after the login (provider.cpp).
// - Fixed-width token text padded with NULs instead of spaces, or with both:
//   without_nul_padding() takes the NULs off as well (uri.cpp).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "platform/platform.h"

namespace platform {

struct Token;

// Whether a PIN of this length is outside what the token says it takes.
bool pin_length_refused(const Token& token, CK_ULONG length);

// Whether the certificate's token is still in its slot; rv tells why not.
bool token_present(const Token& token, CK_RV& rv);
// The last-error code for a failed call on the token: a removed card when
// the token has gone, whatever the module answered.
DWORD token_call_error(const Token& token, CK_RV rv);

// Whether a public key stands for the private key with its id.
bool public_half_stands_for_private_key(const Token& token);

// The length of text without the NULs at its end.
std::size_t without_nul_padding(const unsigned char* text, std::size_t length);

}  // namespace platform
