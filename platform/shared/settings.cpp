#include "platform/shared/settings.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/shared/error_output.h"
#include "platform/shared/secret.h"

namespace settings {

namespace {

// The one table of options. A constant array: nothing is allocated before
// main.
constexpr OptionSpec kOptions[] = {
    {Option::all, "all", 0, nullptr, nullptr, "then signs with every further certificate that has a key"},
    {Option::json, "json", 0, nullptr, nullptr, "one JSON document on standard output instead of the report"},
    {Option::list, "list", 0, nullptr, nullptr,
     "lists the certificates and their health only: no PIN is\nasked for and nothing is signed"},
    {Option::quiet, "quiet", 0, nullptr, nullptr, "standard error holds only the verdict and real errors"},
    {Option::pin_stdin, "pin-stdin", 0, nullptr, nullptr,
     "the PIN is the first line of standard input, read when a\nPIN is asked for"},
    {Option::timeout, "timeout", 0, "SECONDS", "SIGNPROBE_TIMEOUT",
     "the whole run's time limit (default 300; 0: none)"},
#ifndef _WIN32
    {Option::call_timeout, "call-timeout", 0, "SECONDS", "SIGNPROBE_CALL_TIMEOUT",
     "one module call's time limit (default 60; 0: none)"},
#endif
    {Option::metrics, "metrics", 0, nullptr, nullptr,
     "Prometheus' text format on standard output instead of\nthe report (with --list: no PIN is asked for)"},
    {Option::metrics_file, "metrics-file", 0, "PATH", nullptr,
     "the metrics in the file PATH instead (implies --metrics):\nwritten beside it, then renamed over it"},
#ifndef _WIN32
    {Option::token, "token", 0, "URI", "SIGNPROBE_TOKEN",
     "a PKCS#11 URI (pkcs11:token=...): only the tokens it\nmatches make the store, and with id, object or type\nonly "
     "the certificates it matches (a container URI)"},
    {Option::module, "module", 0, "PATH", "SIGNPROBE_MODULE",
     "a PKCS#11 module to use instead of p11-kit's modules; a\nbare file name is taken from p11-kit's module "
     "folder,\n" SIGNPROBE_P11KIT_MODULE_PATH},
    {Option::nssdb, "nssdb", 0, "DIR", "SIGNPROBE_NSSDB",
     "the NSS database folder to add instead of ~/.pki/nssdb;\nempty, none"},
    {Option::trace, "trace", 0, nullptr, "SIGNPROBE_TRACE",
     "each call into a PKCS#11 module on standard error,\na PIN only by its length"},
#endif
    {Option::help, "help", 'h', nullptr, nullptr, "this text"},
    {Option::version, "version", 'V', nullptr, nullptr, "the version"},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// What the command line gave, by the option's place in the table. Empty
// optionals allocate nothing.
std::optional<std::string> command_line[kOptionCount];

std::size_t index_of(Option option) {
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        if (kOptions[i].option == option) return i;
    }
    std::abort();  // every option has its row
}

// Copies the value, so the result does not depend on later changes to the environment. Null
// becomes nullopt, while a variable set but empty stays an empty string.
std::optional<std::string> set_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The option's value where the command line gave one, else its twin's.
std::optional<std::string> value_of(Option option) {
    std::size_t i = index_of(option);
    if (command_line[i]) return command_line[i];
    if (kOptions[i].environment == nullptr) return std::nullopt;
    return set_value(kOptions[i].environment);
}

#ifndef _WIN32
std::optional<std::string> non_empty(Option option) {
    std::optional<std::string> value = value_of(option);
    if (value && value->empty()) return std::nullopt;
    return value;
}
#endif

// A whole number of seconds, digits only, up to the most taken.
bool parse_seconds(const std::string& text, unsigned& seconds) {
    if (text.empty() || text.size() > 6) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > kMaxTimeoutSeconds) return false;
    seconds = static_cast<unsigned>(value);
    return true;
}

}  // namespace

std::span<const OptionSpec> option_table() { return kOptions; }

const OptionSpec& option_spec(Option option) { return kOptions[index_of(option)]; }

void give(Option option, const char* value) { command_line[index_of(option)] = std::string(value); }

bool given(Option option) { return command_line[index_of(option)].has_value(); }

namespace {

// The setting's seconds where it is given and right.
std::optional<unsigned> seconds_of(Option option) {
    std::optional<std::string> value = value_of(option);
    unsigned seconds = 0;
    if (!value || !parse_seconds(*value, seconds)) return std::nullopt;
    return seconds;
}

#ifndef _WIN32
// A limit in force: the setting's, else the default; 0 is none.
std::optional<unsigned> limit(std::optional<unsigned> given_seconds, unsigned fallback) {
    unsigned seconds = given_seconds.value_or(fallback);
    if (seconds == 0) return std::nullopt;
    return seconds;
}
#endif

}  // namespace

std::string problem() {
    for (Option option : {Option::timeout
#ifndef _WIN32
                          ,
                          Option::call_timeout
#endif
         }) {
        std::optional<std::string> value = value_of(option);
        unsigned seconds = 0;
        if (!value || parse_seconds(*value, seconds)) continue;
        const OptionSpec& spec = option_spec(option);
        std::string where = given(option) ? std::string("--") + spec.name : spec.environment;
        return where + " takes a whole number of seconds from 0 (no limit) to " + std::to_string(kMaxTimeoutSeconds) +
               ", not \"" + *value + "\"";
    }
    if (given(Option::metrics_file) && command_line[index_of(Option::metrics_file)]->empty()) {
        return "--metrics-file takes the path of the file to write, not an empty one";
    }
    if (given(Option::metrics) && !given(Option::metrics_file) && given(Option::json)) {
        return "--metrics and --json both write on standard output: give the metrics a file with --metrics-file "
               "PATH";
    }
    return {};
}

std::optional<std::string> metrics_file() { return value_of(Option::metrics_file); }

std::optional<unsigned> timeout_seconds() { return seconds_of(Option::timeout); }

#ifndef _WIN32
std::optional<unsigned> run_time_limit() { return limit(timeout_seconds(), RUN_TIME_LIMIT); }

std::optional<unsigned> call_timeout_seconds() { return seconds_of(Option::call_timeout); }

std::optional<unsigned> call_time_limit() { return limit(call_timeout_seconds(), CALL_TIME_LIMIT); }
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
std::optional<std::string> module() { return non_empty(Option::module); }

std::optional<std::string> nss_database() { return value_of(Option::nssdb); }

std::optional<std::string> token_choice() { return non_empty(Option::token); }

bool trace() {
    if (given(Option::trace)) return true;
    std::optional<std::string> value = set_value("SIGNPROBE_TRACE");
    if (!value) return false;
    std::string word;
    for (char c : *value) word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    for (const char* on : {"1", "yes", "true", "on"}) {
        if (word == on) return true;
    }
    for (const char* off : {"", "0", "no", "false", "off"}) {
        if (word == off) return false;
    }
    error_output::message("SIGNPROBE_TRACE=\"" + *value +
                          "\" is not understood (1, yes, true or on trace; 0, no, false, off or empty do not): "
                          "no trace");
    return false;
}

namespace {

// An environment variable's value; unset or empty, none.
std::optional<std::string> non_empty_variable(const char* name) {
    std::optional<std::string> value = set_value(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> home() { return non_empty_variable("HOME"); }

std::optional<std::string> openssl_trust_file() { return set_value("SSL_CERT_FILE"); }
std::optional<std::string> openssl_trust_folder() { return set_value("SSL_CERT_DIR"); }

std::optional<std::string> pcsclite_socket() { return non_empty_variable("PCSCLITE_CSOCK_NAME"); }
std::optional<std::string> p11kit_server_address() { return non_empty_variable("P11_KIT_SERVER_ADDRESS"); }
std::optional<std::string> runtime_folder() { return non_empty_variable("XDG_RUNTIME_DIR"); }
#endif

Revocation revocation() {
    // Read once: a value not understood is said once, not at each certificate.
    static const Revocation chosen = [] {
        std::optional<std::string> value = set_value("SIGNPROBE_REVOCATION");
        if (!value || value->empty() || *value == "online") return Revocation::online;
        if (*value == "local") return Revocation::local;
        if (*value == "off") return Revocation::off;
        error_output::write_line("signprobe: SIGNPROBE_REVOCATION=\"" + *value +
                                 "\" is not understood (online, local or off): online");
        return Revocation::online;
    }();
    return chosen;
}

namespace {

constexpr std::size_t kColumn = 21;  // where the words start

void append_row(std::string& out, const std::string& left, const char* words) {
    out += "  " + left;
    // A name too long for the column keeps two spaces before the words by
    // putting them on the next line.
    if (left.size() + 4 > kColumn) {
        out += '\n';
        out.append(kColumn, ' ');
    } else {
        out.append(kColumn - left.size() - 2, ' ');
    }
    for (const char* at = words; *at != 0; ++at) {
        out.push_back(*at);
        if (*at == '\n') out.append(kColumn, ' ');
    }
    out += '\n';
}

std::string make_usage() {
    std::string out =
        "usage: signprobe [options]\n"
        "       signprobe -h | --help | -V | --version\n"
        "\n"
        "Lists the certificates of the personal store with their key-provider\n"
        "information, then signs a test message with the first certificate's key.\n"
        "A bare argument is ignored (a PIN is never taken from the command line);\n"
        "-- ends the options.\n"
        "\n";
    for (const OptionSpec& spec : kOptions) {
        std::string left;
        if (spec.short_name != 0) left = std::string("-") + spec.short_name + ", ";
        left += std::string("--") + spec.name;
        if (spec.value_name != nullptr) left += std::string(" ") + spec.value_name;
        append_row(out, left, spec.help);
    }
    out += "\nThe environment (an option given wins over its variable):\n";
    append_row(out, "SIGNPROBE_PIN",
               "the PIN presented to the key's token; when unset and\nstandard input is a terminal, it is asked for");
    for (const OptionSpec& spec : kOptions) {
        if (spec.environment == nullptr) continue;
        std::string words = std::string("as --") + spec.name;
#ifndef _WIN32
        if (spec.option == Option::trace) words += ": 1, yes, true or on";
#endif
        append_row(out, spec.environment, words.c_str());
    }
    append_row(
        out, "SIGNPROBE_REVOCATION",
        "online (the default): the trust folder's CRLs, then the\nOCSP responders and CRL distribution points the\n"
        "certificates name; local: the trust folder's CRLs only;\noff");
    return out;
}

}  // namespace

const char* usage() {
    static const std::string text = make_usage();
    return text.c_str();
}

}  // namespace settings
