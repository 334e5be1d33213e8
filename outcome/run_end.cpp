#include "outcome/run_end.h"

#include "outcome/json_report.h"
#include "outcome/record.h"
#include "outcome/verdict.h"
#include "platform/shared/console.h"

void end_run(int status) {
    RunRecord& run = run_record();
    run.status = status;
    // The report first: the verdict comes after everything it sums up.
    flush_report();
    write_verdict(run);
    if (json_report_enabled()) write_json_report(run);
    exit_run(status);
}
