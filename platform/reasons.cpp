#include "platform/reasons.h"

// A switch without a default: a reason added without its name does not
// build (-Wswitch).
const char* reason_name(Reason reason) {
    switch (reason) {
    case Reason::signed_verified: return "signed";
    case Reason::signed_unchecked: return "signed_unchecked";
    case Reason::signature_invalid: return "signature_invalid";
    case Reason::no_pin: return "no_pin";
    case Reason::pin_incorrect: return "pin_incorrect";
    case Reason::pin_locked: return "pin_locked";
    case Reason::pin_final_try_kept: return "pin_final_try_kept";
    case Reason::pin_unacceptable: return "pin_unacceptable";
    case Reason::pin_refused_earlier: return "pin_refused_earlier";
    case Reason::login_failed: return "login_failed";
    case Reason::card_removed: return "card_removed";
    case Reason::card_not_recognised: return "card_not_recognised";
    case Reason::pcscd_not_running: return "pcscd_not_running";
    case Reason::remote_unreachable: return "remote_unreachable";
    case Reason::certificate_unreadable: return "certificate_unreadable";
    case Reason::no_key: return "no_key";
    case Reason::key_mismatch: return "key_mismatch";
    case Reason::key_refused: return "key_refused";
    case Reason::key_type_unsupported: return "key_type_unsupported";
    case Reason::signature_too_long: return "signature_too_long";
    case Reason::step_failed: return "step_failed";
    case Reason::unfinished: return "unfinished";
    case Reason::expired: return "expired";
    case Reason::not_yet_valid: return "not_yet_valid";
    case Reason::key_usage: return "key_usage";
    case Reason::untrusted: return "untrusted";
    case Reason::ca_expired: return "ca_expired";
    case Reason::ca_not_yet_valid: return "ca_not_yet_valid";
    case Reason::invalid_ca: return "invalid_ca";
    case Reason::path_length: return "path_length";
    case Reason::name_constraints: return "name_constraints";
    case Reason::policy: return "policy";
    case Reason::revoked: return "revoked";
    case Reason::revocation_unknown: return "revocation_unknown";
    case Reason::not_revoked: return "not_revoked";
    case Reason::partly_signed: return "partly_signed";
    case Reason::none_signed: return "none_signed";
    case Reason::store_not_opened: return "store_not_opened";
    case Reason::module_not_found: return "module_not_found";
    case Reason::token_choice_invalid: return "token_choice_invalid";
    case Reason::no_certificate: return "no_certificate";
    case Reason::listed: return "listed";
    case Reason::token_not_matched: return "token_not_matched";
    case Reason::store_not_closed: return "store_not_closed";
    case Reason::module_exit: return "module_exit";
    case Reason::out_of_memory: return "out_of_memory";
    case Reason::timeout: return "timeout";
    case Reason::token_not_initialised: return "token_not_initialised";
    case Reason::token_info_unreadable: return "token_info_unreadable";
    case Reason::objects_unreadable: return "objects_unreadable";
    case Reason::not_chosen: return "not_chosen";
    case Reason::trust_policy_module: return "trust_policy_module";
    case Reason::module_failed: return "module_failed";
    case Reason::nss_database_unusable: return "nss_database_unusable";
    case Reason::count: break;
    }
    return "unknown";
}
