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
//   CKR_TOKEN_NOT_PRESENT: after a token call failed with such an error,
//   token_call_error() checks that the token is still there
//   (token_present(), policy.cpp) and reports a removed card when it is
//   not; every other failure is told by its own result, and no call looks
//   for the token before one is made (token_call_error() is called from
//   provider.cpp and login.cpp). Yubico's ykcs11 answers a pulled card's
//   calls with CKR_DEVICE_ERROR and keeps showing the card in
//   C_GetSlotInfo and C_GetTokenInfo until C_GetSlotList is called again:
//   token_present() lists the slots first (policy.cpp).
// - Private keys hidden before the login (tokens with CKF_LOGIN_REQUIRED;
//   SoftHSM2 keeps CKA_PRIVATE keys out of every search until then): the
//   public key with the same CKA_ID stands for the private one in the
//   listing (public_half_stands_for_private_key(), token_reader.cpp), and
//   the private key is looked up after the login (provider.cpp).
// - Private keys with no public half, hidden before the login (what
//   `pkcs11-tool --write-object --type privkey` leaves on opencryptoki's
//   software token and on SoftHSM2): nothing before the login shows that
//   the key is there. On a token that requires login, a certificate with a
//   non-empty id and no visible key may still have its key behind the
//   login (key_may_be_behind_login()): its listing stays without a record,
//   but its key is acquired provisionally, as a signature key, and looked
//   up by the certificate's id once the PIN is in; its type is read from the
//   private key then (provider.cpp).
// - tpm2-pkcs11 marks its EC keys CKA_DECRYPT (the private half) and
//   CKA_ENCRYPT (the public half), which an EC key cannot do: an EC key's
//   key spec is told by CKA_DERIVE alone (token_reader.cpp), so a TPM's
//   P-256 signing key lists as the signature key it is.
// - tpm2-pkcs11 always offers one token more than it holds, not
//   initialised, for the next token to be made in: tokens without
//   CKF_TOKEN_INITIALIZED are left out of the store (slots.cpp).
// - Fixed-width token text padded with NULs instead of spaces, or with both:
//   without_nul_padding() takes the NULs off as well (token_text.cpp).
// - NSS's softoken opens a database only from init arguments passed, outside
//   the standard, in CK_C_INITIALIZE_ARGS.pReserved; without them
//   C_Initialize answers CKR_ARGUMENTS_BAD. softoken_init_arguments() makes
//   them for the user's NSS database, opened read-only (nss_database.cpp),
//   and initialise_failure_hint() tells a user who names such a module
//   alone what can carry them (modules.cpp). When the database cannot be
//   opened, C_Initialize answers with NSS's own vendor codes:
//   softoken_failure() names them (nss_database.cpp).
// - Modules that cannot start or see nothing for a cause outside them,
//   which their answer does not name: tpm2-pkcs11 answers
//   CKR_GENERAL_ERROR at C_Initialize when it reaches no TPM, and
//   p11-kit-client.so starts with no slot when P11_KIT_SERVER_ADDRESS is
//   unset. initialise_failure_hint() and slotless_module_hint() name the
//   likely cause (modules.cpp, empty_store.cpp).
// - NSS's softoken does not free everything at C_Finalize: what it keeps
//   stays referenced from its globals, and is lost once the library is
//   unloaded. keep_loaded_if_it_holds_on() keeps it in the process once it
//   has been loaded (modules.cpp).
// - p11-kit-client.so writes to its server's socket: a server gone away
//   would end the whole process with SIGPIPE in the middle of a call.
//   ignore_broken_connections() makes that write fail instead, so the call
//   fails and the token is reported removed (modules.cpp).
// - NSS's softoken gives a CK_ULONG attribute (CKA_CLASS,
//   CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE) only into a buffer of exactly
//   sizeof(CK_ULONG): in a larger one it leaves its length
//   CK_UNAVAILABLE_INFORMATION and answers CKR_ATTRIBUTE_TYPE_INVALID (or,
//   asked alone, CKR_BUFFER_TOO_SMALL), while the byte-string and CK_BBOOL
//   attributes of the same call come back. Other modules answer a
//   many-attribute call that asks an absent type with a general or device
//   error. What a call leaves unknown is asked again in halves, down to one
//   attribute a call, then sized with a null buffer and read in a buffer of
//   that size (AttributeReader::read_group(), size_group(), attributes.cpp);
//   after the class, only what that class needs is asked again
//   (token_reader.cpp), so NSS costs three calls an object where SoftHSM2
//   costs one. A CK_BBOOL left unavailable, or a CK_ULONG in a call that
//   gave another CK_ULONG (so the module is not NSS), is taken as absent:
//   no first-read buffer is too small for it, and on a card a question
//   asked again is card traffic (OpenSC's cards have no
//   CKA_CERTIFICATE_CATEGORY).
// - OpenSC answers a call that asks a value it cannot read from the card
//   (a CAC card's data objects, some of a PIV card's) with
//   CKR_GENERAL_ERROR for the whole call, and each such value is card
//   traffic: the store asks no object but an X.509 certificate for its value,
//   the certificates found by a search of their own (token_reader.cpp), and
//   after a call that failed as a whole the reader asks the rest without the
//   value, which is not asked again once the rest has come back
//   (AttributeReader::answer_of(), attributes.cpp).
// - SoftHSM2 holds every object in memory and answers each attribute it
//   cannot give on its own (CKR_ATTRIBUTE_TYPE_INVALID, _SENSITIVE), so a
//   value asked of an object that has none costs it nothing, while the
//   certificates' own search costs four calls more and visits every object
//   file once more: on its tokens, values_come_with_their_class() has every
//   object read in the one search, the value in the one call with the
//   class (token_reader.cpp). Every other token, cards above all, keeps
//   the certificates' own search.
// - CKR_BUFFER_TOO_SMALL with the needed length in ulValueLen instead of
//   CK_UNAVAILABLE_INFORMATION (older modules follow PKCS#11 v2.01 here):
//   the length is taken as "too small" and nothing more, the value is sized
//   and read again (AttributeReader::lengths_kept(), attributes.cpp). A
//   length past the buffer with CKR_OK is a module's error, not a quirk.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace platform {

struct Token;

// Whether a PIN of this length is outside what the token says it takes.
bool pin_length_refused(const Token& token, CK_ULONG length);

// Whether a public key stands for the private key with its id.
bool public_half_stands_for_private_key(const Token& token);
// Whether the token's objects may be asked for their values in the call
// that reads their class.
bool values_come_with_their_class(const Token& token);

// NSS's softoken arguments for the sql: database in `folder`, read-only,
// without its module database.
std::string softoken_init_arguments(const std::string& folder);
// Why NSS's softoken could not open a database, from C_Initialize's answer.
std::string softoken_failure(CK_RV rv);
// What to add to the reason the module of this file could not be
// initialised, or "".
std::string initialise_failure_hint(CK_RV rv, const std::string& file_name);
// What to add to the line of a module with no slot at all, or "".
std::string slotless_module_hint(const std::string& file_name);

// Keeps the module file at path loaded to the end of the process when it is
// one that holds on to memory after C_Finalize.
void keep_loaded_if_it_holds_on(const std::string& path);

// A write to a connection whose other end has gone fails with EPIPE instead
// of ending the process.
void ignore_broken_connections();

struct Certificate;
// Whether a certificate that no visible key matches may still have its
// private key behind the token's login.
bool key_may_be_behind_login(const Certificate& certificate);

}  // namespace platform
