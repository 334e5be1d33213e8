// Why a run, a test or a line of its answer came out as it did, for
// scripts: every verdict, finding, what-next line and left-out note of the
// JSON report carries one of these beside its words. The platform names the
// reasons of what it found (a left-out note, why the store did not open);
// outcome/verdict.cpp those of the verdict and the lines before it. Part
// of the seam, so that both sides name them alike.
//
// A new reason: its enumerator below, in its group; its name in
// platform/reasons.cpp (the build fails without it); its value and what it
// means in doc/signprobe-report.schema.json, $defs/reason (JsonReport's
// test compares the two lists); then the words that carry it, where they
// are made (a Finding or a what-next line in outcome/verdict.cpp, a Said
// of the platform's facts).
#pragma once

#include <string>

enum class Reason {
    // A test that signed.
    signed_verified,  // "signed" (a keyword of C++)
    signed_unchecked,
    signature_invalid,
    // A test that did not sign: the PIN.
    no_pin,
    pin_incorrect,
    pin_locked,
    pin_final_try_kept,
    pin_unacceptable,
    pin_refused_earlier,
    login_failed,
    // The card or the way to it.
    card_removed,
    card_not_recognised,
    pcscd_not_running,
    remote_unreachable,
    // The certificate and its key.
    certificate_unreadable,
    no_key,
    key_mismatch,
    key_refused,
    key_type_unsupported,
    signature_too_long,
    step_failed,
    unfinished,
    // Findings on the certificate's health.
    expired,
    not_yet_valid,
    key_usage,
    untrusted,
    ca_expired,
    ca_not_yet_valid,
    invalid_ca,
    path_length,
    name_constraints,
    policy,
    revoked,
    revocation_unknown,
    not_revoked,
    // The run as a whole.
    partly_signed,
    none_signed,
    store_not_opened,
    module_not_found,
    token_choice_invalid,
    no_certificate,
    listed,
    token_not_matched,
    store_not_closed,
    module_exit,
    out_of_memory,
    timeout,
    // What the store left out.
    token_not_initialised,
    token_info_unreadable,
    objects_unreadable,
    not_chosen,
    trust_policy_module,
    module_failed,
    nss_database_unusable,
    // Not a reason: the count of those above. A new one goes above it.
    count,
};

// The reason's name in the JSON report ("pin_incorrect").
const char* reason_name(Reason reason);

// A line of the answer with its reason: a finding, a what-next line, a
// left-out note.
struct Said {
    Reason reason;
    std::string words;
};
