#include "platform/linux/pkcs11/quirks.h"

#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/shared/settings.h"

namespace platform {

bool pin_length_refused(const Token& token, CK_ULONG length) {
    // A PIN pad takes the PIN itself: its lengths are not the caller's.
    bool pin_pad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    return !pin_pad && token.max_pin != 0 && (length < token.min_pin || length > token.max_pin);
}

bool public_half_stands_for_private_key(const Token& token) { return (token.flags & CKF_LOGIN_REQUIRED) != 0; }

// SoftHSM2 names itself so in every token's information, whatever the
// token's own label.
bool values_come_with_their_class(const Token& token) {
    return token.manufacturer == "SoftHSM project" && token.model == "SoftHSM v2";
}

std::string softoken_init_arguments(const std::string& folder) {
    // NSS's parameter syntax: a quoted value escapes its quote and backslash.
    std::string quoted;
    for (char c : folder) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "configdir='sql:" + quoted + "' certPrefix='' keyPrefix='' secmod='' flags=readOnly,noModDB";
}

std::string softoken_failure(CK_RV rv) {
    // CKR_NSS_CERTDB_FAILED and CKR_NSS_KEYDB_FAILED, vendor codes of NSS.
    constexpr CK_RV nss_codes = CKR_VENDOR_DEFINED | 0x4E534350;
    if (rv == nss_codes + 1) return "its certificate database (cert9.db) cannot be read";
    if (rv == nss_codes + 2) return "its key database (key4.db) cannot be read";
    // One softoken state per process: a p11-kit module file opened it first.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return "NSS's softoken is already open, through a p11-kit module file";
    char code[64];
    std::snprintf(code, sizeof code, " (0x%08lx)", static_cast<unsigned long>(rv));
    return rv_description(rv) + std::string(code);
}

std::string initialise_failure_hint(CK_RV rv, const std::string& file_name) {
    if (rv == CKR_GENERAL_ERROR && file_name == "libtpm2_pkcs11.so") {
        return ": most likely no TPM is reachable (tpm2-pkcs11 reaches it through tpm2-abrmd or /dev/tpmrm0; "
               "TPM2_PKCS11_TCTI names another)";
    }
    if (rv != CKR_ARGUMENTS_BAD) return {};
    return ": it needs init arguments: register it with a p11-kit module file (x-init-reserved), or, for "
           "NSS's softoken, name the database with SIGNPROBE_NSSDB";
}

std::string slotless_module_hint(const std::string& file_name) {
    if (file_name == "p11-kit-client.so" && !settings::p11kit_server_address()) {
        return " (P11_KIT_SERVER_ADDRESS is unset: p11-kit's client has no server to reach)";
    }
    return {};
}

void keep_loaded_if_it_holds_on(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "libsoftokn3.so") != 0) return;
    // Already loaded: this only marks it to stay when p11-kit lets it go.
    dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void ignore_broken_connections() { std::signal(SIGPIPE, SIG_IGN); }

bool key_may_be_behind_login(const Certificate& certificate) {
    // Without an id nothing could find the key after the login either.
    return (certificate.token->flags & CKF_LOGIN_REQUIRED) != 0 && certificate.has_id && !certificate.id.empty();
}

}  // namespace platform
