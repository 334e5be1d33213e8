#include <cstdio>

#include "app/options.h"
#include "app/run.h"
#include "outcome/json_report.h"
#include "outcome/run_end.h"
#include "platform/pin_questions.h"
#include "platform/shared/console.h"
#include "platform/shared/descriptors.h"
#include "platform/shared/pin.h"
#include "platform/shared/settings.h"

int main(int argc, char** argv) {
    open_standard_descriptors();
    console_init();
    switch (read_command_line(argc, argv)) {
    case Asked::help:
        std::fputs(settings::usage(), stdout);
        exit_run(0);
    case Asked::version:
        std::printf("signprobe %s\n", SIGNPROBE_VERSION);
        exit_run(0);
    case Asked::usage_error:
        // Before any module is loaded: nothing was touched.
        exit_run(2);
    case Asked::run: break;
    }
    RunOptions options;
    options.all = settings::all();
    options.json = settings::json();
    options.list = settings::list();
    if (options.json) {
        keep_report_off_stdout();
        enable_json_report();
    }
    PinSource pin = PinSource::from_environment(platform_pin_questions());
    if (options.all) pin.serve_several_tokens();
    int status = run(pin, options);
    end_run(status);
}
