// What the platform can tell beyond the results of the Windows operations:
// the cause behind a failure, a certificate's key and health, and what the
// store looked at. Part of the seam, for the words on standard error and the
// JSON report; the report on standard output never uses it. A platform that
// knows nothing leaves the answers empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/reasons.h"

// About the last failed operation of this thread.
struct FailureFacts {
    // The PKCS#11 return value's name behind the last error
    // ("CKR_PIN_INCORRECT"), or empty when none caused it.
    std::string pkcs11_result;
    // The PIN tries the token says are left, or -1 when it does not say.
    int pin_tries_left = -1;
    // The token says few tries are left, without a number.
    bool pin_count_low = false;
};
FailureFacts platform_last_failure();

// Whether the last PIN parameter set on a provider (CryptSetProvParam) was
// handed to the token with a login: false when the platform held it back
// (a locked PIN, the last try kept, a PIN the token cannot take), when the
// token read the PIN on its own PIN pad, or when it was logged in already.
bool platform_pin_presented();

struct CertificateFacts {
    std::string token;  // label of the token that holds it (printable UTF-8), or empty
    // What tells that token from another of the store with the same label
    // ("serial 0123", a module's file name; printable UTF-8), or empty.
    std::string token_told_apart_by;
    std::string key_type;  // "RSA", "EC", ..., or empty when unknown
    unsigned key_bits = 0;
    std::string curve;  // "P-256", "P-384", "P-521", or another curve's name, for EC keys
    // Validity, in seconds since 1970 (UTC).
    bool validity_known = false;
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    // The key usage extension; absent allows every use.
    bool key_usage_present = false;
    // A key usage extension OpenSSL cannot decode: its uses are unknown
    // (key_usage_present stays false), and critical, the certificate may
    // be used for nothing.
    bool key_usage_malformed = false;
    bool key_usage_critical = false;
    bool digital_signature = false;
    bool non_repudiation = false;
    // Whether the certificate chains to a trust anchor of this machine, and
    // passes the checks of its chain at the run's time; else the first check
    // it fails: no chain to an anchor (untrusted), a CA of the chain outside
    // its validity (the certificate's own is the validity above), an issuer
    // that is no CA, a path length or name constraint, the chain's
    // certificate policies, a revoked certificate.
    enum class Chain {
        unknown,
        trusted,
        untrusted,
        expired,
        not_yet_valid,
        invalid_ca,
        path_length,
        name_constraints,
        policy,
        revoked
    };
    Chain chain = Chain::unknown;
    std::string chain_problem;  // the verifier's reason, in its words ("invalid CA certificate"), or empty
    // The certificate of the chain that fails: its place (0 the certificate
    // itself, 1 its issuer, ...) and name; -1 where the verifier names none.
    int chain_problem_depth = -1;
    std::string chain_problem_at;
    // The CA certificates of the chain outside their validity at the run's
    // time (the certificate's own validity is the fields above).
    struct OutOfDate {
        std::string name;
        int depth = 0;
        std::int64_t not_before = 0;
        std::int64_t not_after = 0;
        bool expired = false;  // else not yet valid
    };
    std::vector<OutOfDate> chain_out_of_date;
    // Whether the certificate or a CA of its chain (the anchor aside) is
    // revoked, as its CRLs and OCSP responders answer; the answer for the
    // certificate of the chain that decides it: revoked before unknown
    // before good.
    enum class Revocation { not_checked, good, revoked, unknown };
    struct RevocationFacts {
        Revocation status = Revocation::not_checked;
        std::string certificate;  // the certificate of the chain the answer is about, by name
        int depth = -1;           // its place in the chain, 0 the certificate itself
        std::string method;       // "crl" or "ocsp"; empty where nothing answered
        std::string source;       // the URL asked or the file read
        bool time_known = false;
        std::int64_t time = 0;  // revoked: when; good: when the answer was made
        std::string reason;     // revoked: the CRL reason; unknown: what was tried and why it failed
    };
    RevocationFacts revocation;
    // The issuer's name (its common name, else e-mail, unit or
    // organisation; printable UTF-8), or empty; and whether the issuer is
    // the subject (a self-signed certificate, its own authority).
    std::string issuer;
    bool self_issued = false;
    // Where a person finds it (the metrics' labels), printable UTF-8, empty
    // where unknown: the module and the token's serial (none on a platform
    // without tokens), its label on the token, its subject's and issuer's
    // whole names (RFC 2253) and its serial number (hexadecimal, most
    // significant first).
    std::string module;
    std::string token_serial;
    std::string label;
    std::string subject_dn;
    std::string issuer_dn;
    std::string serial;
    // OpenSSL cannot read the value as a certificate (an empty or
    // non-minimal serial, a broken encoding): the platform does not sign
    // with it. Why, in OpenSSL's words ("too long", "nested asn1 error").
    bool unreadable = false;
    std::string unreadable_why;
};
// False when the platform knows nothing of this certificate.
bool platform_certificate_facts(PCCERT_CONTEXT certificate, CertificateFacts& facts);

// Reads the facts of the store's certificates ahead, where the platform can
// do so faster than one by one (on several threads): for a run that asks
// platform_certificate_facts of every certificate of the store next, which
// then hands each over. Nothing where it cannot.
void platform_read_facts_ahead(HCERTSTORE store);

// Whether a signature the platform made (as CryptSignHashA handed it back,
// least significant byte first) verifies with the certificate's public key
// over the SHA-1 hash of the message: 1 it does, 0 it does not, -1 the
// platform cannot tell.
int platform_signature_verifies(PCCERT_CONTEXT certificate, const BYTE* message, DWORD message_length,
                                const BYTE* signature, DWORD signature_length);

// What the last CertOpenStore looked at, also when it failed.
struct StoreFacts {
    struct Module {
        std::string name;     // as configured
        std::string file;     // its file name
        std::string problem;  // why it gives the store nothing, or empty
        // Readers with a card in them that no driver of the module
        // recognises (the slot says a token is present, C_GetTokenInfo
        // answers CKR_TOKEN_NOT_RECOGNIZED): each slot's description, the
        // reader's name.
        std::vector<std::string> unrecognised_cards;
        // p11-kit's remoting: the server's address the module reaches
        // ("unix:path=/run/user/1000/p11-kit/pkcs11"), empty for a module
        // that is not remote; and whether nothing answers there (no server
        // runs).
        std::string remote_address;
        bool remote_unreachable = false;
    };
    struct Token {
        std::string module;  // the module's name
        std::string label, manufacturer, model, serial;
        unsigned long flags = 0;              // PKCS#11 token flags
        std::vector<std::string> flag_names;  // the flags set, by name ("login_required")
        std::size_t certificates = 0;
        // The user PIN's state, as the token's flags tell it.
        bool pin_locked = false;
        bool pin_final_try = false;
        bool pin_count_low = false;
        // The card went away while the store was read: a call answered
        // CKR_DEVICE_REMOVED or CKR_TOKEN_NOT_PRESENT, or the slot no longer
        // says a token is present. Its certificates may be missing.
        bool removed = false;
        std::string removed_answer;  // the CKR_ name that said so, empty when the slot did
    };
    std::vector<Module> modules;
    std::vector<Token> tokens;
    std::vector<Said> left_out;  // what was left out, and why
    // Why CertOpenStore failed, in the platform's words; empty words when
    // it opened or the platform does not say.
    Said open_problem{Reason::store_not_opened, {}};
    // A card module (OpenSC) is registered and pcscd, through which it
    // reaches the readers, does not run: no socket where pcsc-lite looks
    // (pcscd_socket: /run/pcscd/pcscd.comm, or PCSCLITE_CSOCK_NAME's).
    bool pcscd_not_running = false;
    std::string pcscd_socket;
    // SIGNPROBE_TOKEN as p11-kit writes what it chooses, each character a
    // URI must escape escaped ("token=Bob Card" is "pkcs11:token=Bob%20Card"),
    // empty when unset; and the tokens seen that it did not match, each as
    // the URI that would choose it ("pkcs11:token=Bob%20Card;serial=0123").
    std::string token_choice;
    std::vector<std::string> unmatched_tokens;
    // The value as given with each character a URI must escape escaped (its
    // query left out), when it had one: what the user meant to write.
    std::string token_choice_escaped;
};
StoreFacts platform_store_facts();
