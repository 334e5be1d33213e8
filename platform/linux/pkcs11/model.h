// What the store knows of the PKCS#11 world once it is open: the modules it
// loaded, their tokens, and every certificate with the facts of its key.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/pkcs11/key_index.h"
#include "platform/linux/pkcs11/session.h"
#include "platform/facts.h"
#include "platform/platform.h"
#include "platform/reasons.h"

namespace platform {

struct Module {
    CK_FUNCTION_LIST* functions = nullptr;
    std::string name;       // as p11-kit's configuration names it, or SIGNPROBE_MODULE's path
    std::string file_name;  // base name of the module's file
    bool initialized = false;
    // What reading it met, for the empty store's explanation.
    std::string slot_list_failure;         // why no slot list, empty when there was one
    std::size_t uninitialized_tokens = 0;  // in a slot but never initialised
    std::size_t tokens_without_info = 0;   // whose token information could not be read
    std::size_t unrecognised_tokens = 0;   // of those, CKR_TOKEN_NOT_RECOGNIZED: a card the module does not know
    std::size_t unchosen_tokens = 0;       // not matching SIGNPROBE_TOKEN
    // The readers (slot descriptions) with a card in them that the module
    // does not recognise, listed with a token or not.
    std::vector<std::string> unrecognised_cards;
    // Every slot, a reader without a card too, when the module was asked
    // (it was, when it gave the store no certificate).
    bool all_slots_counted = false;
    std::size_t all_slots = 0;
    // The tokens not matching SIGNPROBE_TOKEN, each as the URI that would
    // choose it.
    std::vector<std::string> unchosen_token_uris;
    // A p11-kit remote module's server address (services.h), and whether
    // nothing answers there; asked only of a module that gave no token.
    std::string remote_address;
    bool remote_unreachable = false;
};

struct Token {
    Module* module = nullptr;
    CK_SLOT_ID slot = 0;
    std::string label;
    std::string serial;
    std::string model;
    std::string manufacturer;
    CK_FLAGS flags = 0;
    CK_ULONG min_pin = 0;
    CK_ULONG max_pin = 0;
    // What reading it met, for the empty store's explanation.
    std::size_t objects = 0;         // found by the search
    std::size_t unread_objects = 0;  // whose attributes could not be read
    std::string unread;              // why none of its objects could be read, empty when they could
    // Certificates it marks as trust anchors or authorities (CKA_TRUSTED,
    // CKA_CERTIFICATE_CATEGORY 2): not the user's, left out of the store,
    // kept as intermediates for the chains of the others.
    std::size_t left_out_authorities = 0;
    std::vector<std::vector<BYTE>> authorities;
    std::size_t unchosen_certificates = 0;  // X.509 certificates not matching SIGNPROBE_TOKEN
    // The listing's session, kept for the token's providers and closed with
    // the store: one session a token for the whole run.
    Session session;
    // A call on the token answered that it has gone away.
    bool gone = false;
    // A PIN step of this run logged its session in as the user: its other
    // keys need no login of their own but the one a key asks for at its
    // signature.
    bool user_logged_in = false;
    // Its private keys by id, for a run that signs with several (provider.cpp).
    PrivateKeyIndex private_keys;
    // The same token as an earlier one of the store, reached through another
    // slot or module (same_token(), calls.h): its PIN step is that one's.
    Token* same_as = nullptr;
    // What tells it from another token of the store with the same label
    // ("serial 0123", or its module's file name); empty when none has it.
    std::string told_apart_by;
    // Found while the store was read: the card went away (the slot no
    // longer has a token, or said so with this answer, CKR_OK for the slot
    // flag).
    bool removed_while_read = false;
    CK_RV removed_answer = CKR_OK;
};

// The key with a certificate's id, as far as the listing could see it.
struct KeyFacts {
    bool present = false;
    bool from_private = false;
    CK_KEY_TYPE type = 0;
    bool exchange = false;  // may decrypt or unwrap; an EC key: may derive
    // The key asks for the PIN again at each signature (CKA_ALWAYS_AUTHENTICATE);
    // known here only when the listing saw the private key itself.
    bool always_authenticate = false;
};

struct Provider;
class IssuerIndex;

struct Certificate {
    CERT_CONTEXT context{};  // what callers see: its address is the handle
    struct Store* store = nullptr;
    std::size_t index = 0;
    Token* token = nullptr;
    std::vector<BYTE> value;
    std::string label;
    std::string id;
    bool has_id = false;
    KeyFacts key;
    bool name_ready = false;
    std::u16string name;
    Provider* cached_provider = nullptr;
    // Its facts when they were read ahead (x509/facts_ahead.h), until
    // handed over.
    std::unique_ptr<CertificateFacts> facts_ahead;
};

struct Store {
    bool open = false;
    CK_FUNCTION_LIST** p11kit_modules = nullptr;  // from p11-kit's configuration
    CK_FUNCTION_LIST* single_module = nullptr;    // SIGNPROBE_MODULE
    CK_FUNCTION_LIST* nss_module = nullptr;       // NSS's softoken on the user's NSS database
    std::vector<std::unique_ptr<Module>> modules;
    std::vector<std::unique_ptr<Token>> tokens;
    std::vector<std::unique_ptr<Certificate>> certificates;
    // Modules and databases that give the store nothing, each as the line
    // that says why ("PKCS#11 module <name>: ...").
    std::vector<Said> left_out;
    // Why the store could not be opened, when it could not.
    Said open_problem{Reason::store_not_opened, {}};
    // Its certificates by subject name, made by the chain check at its first use.
    std::shared_ptr<IssuerIndex> issuer_index;
    // SIGNPROBE_TOKEN as p11-kit writes it, empty when unset; as given with
    // what a URI must escape escaped, empty when nothing needed it.
    std::string token_choice;
    std::string token_choice_escaped;
    // OpenSC is among the modules and nothing answers on pcscd's socket.
    bool pcscd_not_running = false;
    std::string pcscd_socket;
};

}  // namespace platform
