#include "app/options.h"

#include <getopt.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shared/error_output.h"
#include "platform/shared/settings.h"

namespace {

using settings::OptionSpec;

// getopt_long's answer for an option without a short name: beyond every
// character.
constexpr int kLongOnly = 256;

int value_of(const OptionSpec& spec, std::size_t row) {
    return spec.short_name != 0 ? spec.short_name : kLongOnly + static_cast<int>(row);
}

const OptionSpec* spec_of(int value) {
    std::span<const OptionSpec> table = settings::option_table();
    for (std::size_t row = 0; row < table.size(); ++row) {
        if (value_of(table[row], row) == value) return &table[row];
    }
    return nullptr;
}

void usage_error(const std::string& text) {
    error_output::write_line("signprobe: " + text + " (signprobe -h lists the options)");
}

// An option the table does not have, by its name alone: a value after its
// '=' may be a PIN typed in the wrong place.
void unknown_long(const char* argument) {
    std::string name = argument;
    std::size_t equals = name.find('=');
    if (equals != std::string::npos) name = name.substr(0, equals);
    std::string matches;
    std::size_t count = 0;
    for (const OptionSpec& spec : settings::option_table()) {
        std::string full = std::string("--") + spec.name;
        if (full.compare(0, name.size(), name) != 0) continue;
        matches += (count++ > 0 ? ", " : "") + full;
    }
    if (equals != std::string::npos) name += "=...";
    if (count > 1) {
        usage_error("option \"" + name + "\" is ambiguous: " + matches);
    } else {
        usage_error("unknown option \"" + name + "\"");
    }
}

// An argument that is not an option: ignored, and said so without showing
// it (it may be a PIN typed in the wrong place).
void tell_ignored(int position) {
    error_output::write_note("signprobe: argument " + std::to_string(position) +
                             " ignored: signprobe takes no other argument than its options (the PIN is taken "
                             "from SIGNPROBE_PIN or the prompt, never from the command line)");
}

}  // namespace

Asked read_command_line(int argc, char** argv) {
    std::span<const OptionSpec> table = settings::option_table();
    // '-': bare arguments come back in their place (as 1), so that each is
    // known by its position; ':': a missing value is told apart (as ':').
    std::string shorts = "-:";
    std::vector<option> longs;
    for (std::size_t row = 0; row < table.size(); ++row) {
        const OptionSpec& spec = table[row];
        bool takes_value = spec.value_name != nullptr;
        longs.push_back({spec.name, takes_value ? required_argument : no_argument, nullptr, value_of(spec, row)});
        if (spec.short_name != 0) {
            shorts += spec.short_name;
            if (takes_value) shorts += ':';
        }
    }
    longs.push_back({});

    std::vector<int> bare;
    opterr = 0;  // its lines would bypass the one line writer
    optind = 1;
    for (;;) {
        int answer = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (answer == -1) break;
        if (answer == 1) {
            bare.push_back(optind - 1);
            continue;
        }
        const OptionSpec* spec = answer == '?' || answer == ':' ? spec_of(optopt) : spec_of(answer);
        if (answer == ':' && spec != nullptr) {
            usage_error(std::string("option \"--") + spec->name + "\" needs a value: --" + spec->name + " " +
                        spec->value_name);
            return Asked::usage_error;
        }
        if (answer == '?' || answer == ':' || spec == nullptr) {
            if (spec != nullptr) {
                usage_error(std::string("option \"--") + spec->name + "\" takes no value");
            } else if (std::isalpha(optopt)) {
                usage_error(std::string("unknown option \"-") + static_cast<char>(optopt) + "\"");
            } else if (optopt != 0) {
                // "-1234" is more likely a PIN than an option: not shown.
                usage_error("unknown option: an argument starts with '-' and a character that is no option");
            } else {
                unknown_long(argv[optind - 1]);
            }
            return Asked::usage_error;
        }
        settings::give(spec->option, optarg != nullptr ? optarg : "");
    }
    // After "--": bare, whatever they look like.
    for (int i = optind; i < argc; ++i) bare.push_back(i);

    if (settings::given(settings::Option::help)) return Asked::help;
    if (settings::given(settings::Option::version)) return Asked::version;
    std::string problem = settings::problem();
    if (!problem.empty()) {
        error_output::write_line("signprobe: " + problem);
        return Asked::usage_error;
    }
    error_output::set_quiet(settings::quiet());
    for (int position : bare) tell_ignored(position);
    return Asked::run;
}
