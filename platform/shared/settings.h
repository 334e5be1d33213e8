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
// The time limits, in seconds: SIGNPROBE_TIMEOUT for the whole run (by
// default RUN_TIME_LIMIT), SIGNPROBE_CALL_TIMEOUT for one call into a
// module (by default CALL_TIME_LIMIT); 0 is no limit. A value that is not
// a whole number of seconds is taken as the default, and `wrong` names it.
constexpr unsigned long RUN_TIME_LIMIT = 300;
constexpr unsigned long CALL_TIME_LIMIT = 60;
std::optional<unsigned long> run_time_limit(std::string* wrong = nullptr);
std::optional<unsigned long> call_time_limit(std::string* wrong = nullptr);
// The user's home folder, for ~/.pki/nssdb; unset or empty, none.
std::optional<std::string> home();
// OpenSSL's trust bundle file and folder of hashed links, where the user
// chose them (SSL_CERT_FILE, SSL_CERT_DIR: OpenSSL reads them itself); set
// but empty, an empty string.
std::optional<std::string> openssl_trust_file();
std::optional<std::string> openssl_trust_folder();
#endif

// The usage text: the options and the settings of this build.
const char* usage();

}  // namespace settings
