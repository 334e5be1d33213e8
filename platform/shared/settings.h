// Every setting the program reads from its environment, in one place, and
// the usage text that lists those that work on this build.
#pragma once

#include <optional>
#include <string>

#include "platform/shared/secret.h"

namespace settings {

enum class PinSetting { unset, taken, too_long };

// SIGNPROBE_PIN, taken once: the variable is wiped and removed so that
// neither the modules loaded later nor anything reading the process'
// environment sees it. Appends the PIN to `pin` and says whether the
// variable was set; one longer than the buffer takes is wiped all the same
// and not taken.
PinSetting take_pin(SecretBuffer& pin);

#ifndef _WIN32
// SIGNPROBE_MODULE: a module file to use alone; unset or empty, none.
std::optional<std::string> module();
// SIGNPROBE_NSSDB: nullopt when unset; set but empty, an empty string.
std::optional<std::string> nss_database();
// SIGNPROBE_TOKEN: the PKCS#11 URI that chooses the store; unset or empty, none.
std::optional<std::string> token_choice();
// SIGNPROBE_TRACE=1: every call into a module written on standard error.
bool trace();
// The user's home folder, for ~/.pki/nssdb; unset or empty, none.
std::optional<std::string> home();
// OpenSSL's trust bundle file and folder of hashed links, where the user
// chose them (SSL_CERT_FILE, SSL_CERT_DIR: OpenSSL reads them itself); set
// but empty, an empty string.
std::optional<std::string> openssl_trust_file();
std::optional<std::string> openssl_trust_folder();
// What the modules read themselves, read here to tell why one sees
// nothing: pcsc-lite's socket (PCSCLITE_CSOCK_NAME), p11-kit's client's
// server (P11_KIT_SERVER_ADDRESS) and the runtime folder where its default
// one is (XDG_RUNTIME_DIR); unset or empty, none.
std::optional<std::string> pcsclite_socket();
std::optional<std::string> p11kit_server_address();
std::optional<std::string> runtime_folder();
#endif

// The usage text: the options and the settings of this build.
const char* usage();

}  // namespace settings
