#include <cstdio>
#include <cstring>
#include <string>

#include "app/run.h"
#include "outcome/json_report.h"
#include "outcome/run_end.h"
#include "platform/pin_questions.h"
#include "platform/shared/console.h"
#include "platform/shared/descriptors.h"
#include "platform/shared/error_output.h"
#include "platform/shared/pin.h"
#include "platform/shared/settings.h"

namespace {

enum class Asked { run, help, version };

// Tells that an argument the program does not know is ignored. A PIN typed
// where none is taken is not shown: only what looks like an option is
// named, without a value after its '='.
void tell_ignored(int position, const char* argument) {
    std::string name = argument;
    bool long_option = name.rfind("--", 0) == 0 && name.size() > 2;
    if (long_option && name.find('=') != std::string::npos) name = name.substr(0, name.find('=')) + "=...";
    if (long_option || (name.size() == 2 && name[0] == '-' && name[1] != '-')) {
        error_output::write_line("signprobe: unknown option \"" + name + "\" ignored (signprobe -h lists the options)");
    } else {
        error_output::write_line("signprobe: argument " + std::to_string(position) +
                                 " ignored: signprobe takes no other argument than its options (the PIN is taken "
                                 "from SIGNPROBE_PIN or the prompt, never from the command line)");
    }
}

// The command line: -h/--help and -V/--version wherever they stand, --all
// and --json in any order; every other argument is named as ignored, and
// the run goes on as without it.
Asked parse_options(int argc, char** argv, RunOptions& options) {
    auto given = [&](const char* short_name, const char* long_name) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], short_name) == 0 || std::strcmp(argv[i], long_name) == 0) return true;
        }
        return false;
    };
    if (given("-h", "--help")) return Asked::help;
    if (given("-V", "--version")) return Asked::version;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0) {
            options.all = true;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else {
            tell_ignored(i, argv[i]);
        }
    }
    return Asked::run;
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_descriptors();
    console_init();
    RunOptions options;
    switch (parse_options(argc, argv, options)) {
    case Asked::help:
        std::fputs(settings::usage(), stdout);
        exit_run(0);
    case Asked::version:
        std::printf("signprobe %s\n", SIGNPROBE_VERSION);
        exit_run(0);
    case Asked::run: break;
    }
    if (options.json) {
        keep_report_off_stdout();
        enable_json_report();
    }
    PinSource pin = PinSource::from_environment(platform_pin_questions());
    if (options.all) pin.serve_several_tokens();
    int status = run(pin, options);
    end_run(status);
}
