#include <cstdio>

#include "app/options.h"
#include "app/run.h"
#include "outcome/json_report.h"
#include "outcome/metrics.h"
#include "outcome/run_end.h"
#include "platform/pin_questions.h"
#include "platform/shared/console.h"
#include "platform/shared/descriptors.h"
#include "platform/shared/pin.h"
#include "platform/shared/settings.h"
#include "platform/shared/unfinished.h"

int main(int argc, char** argv) {
    open_standard_descriptors();
    // Before anything allocates: a run out of memory still answers.
    unfinished::reserve_for_out_of_memory();
    unfinished::set_answer(answer_unfinished_run, answer_unfinished_run_smallest);
    console_init();
    switch (read_command_line(argc, argv)) {
    case Asked::help: std::fputs(settings::usage(), stdout); exit_run(0);
    case Asked::version: std::printf("signprobe %s\n", SIGNPROBE_VERSION); exit_run(0);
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
    if (settings::metrics()) {
        keep_report_off_stdout();
        enable_metrics(settings::metrics_file().value_or(""));
    }
    PinSource pin = PinSource::from_environment(platform_pin_questions());
    if (options.all) pin.serve_several_tokens();
    int status = run(pin, options);
    end_run(status);
}
