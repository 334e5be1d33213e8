/*
 * Reads the options, prepares the process and passes run's result to end_run as the exit status.
 * Help, version and a bad argument end the process before a PIN source is made. With --json,
 * standard output is set aside before run prints anything.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "app/run.h"
#include "outcome/json_report.h"
#include "outcome/record.h"
#include "platform/pin_questions.h"
#include "platform/shared/console.h"
#include "platform/shared/error_output.h"
#include "platform/shared/descriptors.h"
#include "platform/shared/pin.h"
#include "platform/shared/settings.h"

namespace {

enum class Asked { run, help, version, usage_error };

// The command line: --all and --json, in any order, or -h/-V alone.
Asked parse_options(int argc, char** argv, RunOptions& options) {
    // Help and version count only as the sole argument: with --all -h, the loop below meets -h and
    // gives usage_error.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) return Asked::help;
    if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        return Asked::version;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0) {
            options.all = true;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else {
            return Asked::usage_error;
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
        // Must not return: no break follows, so control would fall into the version case.
        exit_run(0);
    case Asked::version:
        std::printf("signprobe %s\n", SIGNPROBE_VERSION);
        exit_run(0);
    case Asked::usage_error:
        // The argument is not echoed: it may be a PIN typed where none is taken.
        error_output::write_text(std::string("signprobe: unexpected argument\n") + settings::usage());
        return 1;
    case Asked::run: break;
    }
    if (options.json) {
        keep_report_off_stdout();
        enable_json_report();
    }
    PinSource pin = PinSource::from_environment(platform_pin_questions());
    if (options.all) pin.serve_several_tokens();
    int status = run(pin, options);
    // Reached only when run returns; after a fatal step, run has already ended the process itself.
    end_run(status);
}
