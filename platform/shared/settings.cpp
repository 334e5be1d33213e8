#include "platform/shared/settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/shared/secret.h"

namespace settings {

#ifndef _WIN32
namespace {

std::optional<std::string> set_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> non_empty(const char* name) {
    std::optional<std::string> value = set_value(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace
#endif

PinSetting take_pin(SecretBuffer& pin) {
    char* value = std::getenv("SIGNPROBE_PIN");
    if (value == nullptr) return PinSetting::unset;
    std::size_t length = std::strlen(value);
    bool taken = pin.append(value, length);
    // The environment's own copy, in place: no other copy was made.
    wipe_secret(value, length);
#ifdef _WIN32
    _putenv_s("SIGNPROBE_PIN", "");
#else
    unsetenv("SIGNPROBE_PIN");
#endif
    return taken ? PinSetting::taken : PinSetting::too_long;
}

#ifndef _WIN32
std::optional<std::string> module() { return non_empty("SIGNPROBE_MODULE"); }

std::optional<std::string> nss_database() { return set_value("SIGNPROBE_NSSDB"); }

std::optional<std::string> token_choice() { return non_empty("SIGNPROBE_TOKEN"); }

bool trace() {
    const char* value = std::getenv("SIGNPROBE_TRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::optional<std::string> home() { return non_empty("HOME"); }

std::optional<std::string> openssl_trust_file() { return set_value("SSL_CERT_FILE"); }
std::optional<std::string> openssl_trust_folder() { return set_value("SSL_CERT_DIR"); }

std::optional<std::string> pcsclite_socket() { return non_empty("PCSCLITE_CSOCK_NAME"); }
std::optional<std::string> p11kit_server_address() { return non_empty("P11_KIT_SERVER_ADDRESS"); }
std::optional<std::string> runtime_folder() { return non_empty("XDG_RUNTIME_DIR"); }
#endif

const char* usage() {
    return "usage: signprobe [--all] [--json]\n"
           "       signprobe -h | --help | -V | --version\n"
           "\n"
           "Lists the certificates of the personal store with their key-provider\n"
           "information, then signs a test message with the first certificate's key.\n"
           "\n"
           "  --all             then signs with every further certificate that has a key\n"
           "  --json            one JSON document on standard output instead of the report\n"
           "\n"
           "  SIGNPROBE_PIN     the PIN presented to the key's token; when unset and\n"
           "                    standard input is a terminal, it is asked for\n"
#ifndef _WIN32
           "  SIGNPROBE_MODULE  a PKCS#11 module to use instead of p11-kit's modules\n"
           "  SIGNPROBE_NSSDB   the NSS database folder to add instead of ~/.pki/nssdb;\n"
           "                    set but empty, none\n"
           "  SIGNPROBE_TOKEN   a PKCS#11 URI (pkcs11:token=...): only the tokens it\n"
           "                    matches make the store, and with id, object or type\n"
           "                    only the certificates it matches (a container URI)\n"
           "  SIGNPROBE_TRACE   1: each call into a PKCS#11 module on standard error,\n"
           "                    a PIN only by its length\n"
#endif
        ;
}

}  // namespace settings
