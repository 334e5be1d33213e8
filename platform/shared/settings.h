// Every setting of the program, in one place: the command line's options,
// each with its environment twin where it has one (an option given on the
// command line wins over its variable), and the usage text made from them.
// The platform reads its settings here too, so what the command line gave
// reaches it without the stages passing it down.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/shared/secret.h"

namespace settings {

// Every option, in the order of the usage.
enum class Option {
    all,
    json,
    list,
    quiet,
    pin_stdin,
    timeout,
#ifndef _WIN32
    call_timeout,
#endif
    metrics,
    metrics_file,
#ifndef _WIN32
    token,
    module,
    nssdb,
    trace,
#endif
    help,
    version,
};

// One row of the option table (settings.cpp): what app/options.cpp hands
// getopt_long, and what the usage says of it.
struct OptionSpec {
    Option option;
    const char* name;         // the long option, without "--"
    char short_name;          // 0: none
    const char* value_name;   // the value's name in the usage ("URI"); null: the option takes none
    const char* environment;  // its environment twin; null: none
    const char* help;         // the usage's words; '\n' starts a further line
};
std::span<const OptionSpec> option_table();
const OptionSpec& option_spec(Option option);

// The command line gave this option (value: its value, or "" for one that
// takes none). Given twice, the last one counts.
void give(Option option, const char* value);
// Whether the command line gave it.
bool given(Option option);

// A setting's value that is not right (--timeout's or SIGNPROBE_TIMEOUT's,
// an empty --metrics-file, --metrics beside --json on standard output), as
// the one line of a usage error without the
// "signprobe: "; empty when every setting is right.
std::string problem();

// The options that take no value and have no twin.
inline bool all() { return given(Option::all); }
inline bool json() { return given(Option::json); }
inline bool list() { return given(Option::list); }
inline bool quiet() { return given(Option::quiet); }
inline bool pin_stdin() { return given(Option::pin_stdin); }
// --metrics, or --metrics-file, which implies it.
inline bool metrics() { return given(Option::metrics) || given(Option::metrics_file); }
// --metrics-file: where the metrics go instead of standard output; nullopt
// when not given. Read after problem() said it is right (not empty).
std::optional<std::string> metrics_file();

// --timeout / SIGNPROBE_TIMEOUT: the whole run's time limit in seconds, 0
// for none; nullopt when neither is given (the run's default applies).
// Read after problem() said the value is right.
std::optional<unsigned> timeout_seconds();
// The most --timeout takes: a day.
constexpr unsigned kMaxTimeoutSeconds = 86400;
#ifndef _WIN32
// --call-timeout / SIGNPROBE_CALL_TIMEOUT: one module call's time limit,
// as timeout_seconds().
std::optional<unsigned> call_timeout_seconds();
#endif

enum class PinSetting { unset, taken, too_long };

// SIGNPROBE_PIN, taken once: the variable is wiped and removed so that
// neither the modules loaded later nor anything reading the process'
// environment sees it. Appends the PIN to `pin` and says whether the
// variable was set; one longer than the buffer takes is wiped all the same
// and not taken.
PinSetting take_pin(SecretBuffer& pin);

#ifndef _WIN32
// --module / SIGNPROBE_MODULE: a module file to use alone; unset or empty, none.
std::optional<std::string> module();
// --nssdb / SIGNPROBE_NSSDB: nullopt when unset; set but empty, an empty string.
std::optional<std::string> nss_database();
// --token / SIGNPROBE_TOKEN: the PKCS#11 URI that chooses the store; unset or empty, none.
std::optional<std::string> token_choice();
// --trace, or SIGNPROBE_TRACE=1 (yes, true, on): every call into a module
// written on standard error. 0, no, off or empty do not trace; any other
// value does not either, and says so on standard error once.
bool trace();
// The time limits in force, in seconds, nullopt for none: the whole run's
// (RUN_TIME_LIMIT unless --timeout or SIGNPROBE_TIMEOUT says otherwise) and
// one module call's (CALL_TIME_LIMIT unless --call-timeout or
// SIGNPROBE_CALL_TIMEOUT says otherwise).
constexpr unsigned RUN_TIME_LIMIT = 300;
constexpr unsigned CALL_TIME_LIMIT = 60;
std::optional<unsigned> run_time_limit();
std::optional<unsigned> call_time_limit();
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

// SIGNPROBE_REVOCATION: how the chain's revocation is checked: online (the
// default: the trust folder's CRLs, then the OCSP responders and CRL
// distribution points the certificates name), local (the trust folder's
// CRLs only) or off.
enum class Revocation { online, local, off };
Revocation revocation();

// The usage text: the options and the settings of this build.
const char* usage();

}  // namespace settings
