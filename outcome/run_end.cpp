#include "outcome/run_end.h"

#include "outcome/json_report.h"
#include "outcome/metrics.h"
#include "outcome/record.h"
#include "outcome/verdict.h"
#include "platform/shared/console.h"

void end_run(int status) {
    unfinished::doing("writing the run's answer");
    RunRecord& run = run_record();
    run.status = status;
    // The report first: the verdict comes after everything it sums up.
    flush_report();
    write_verdict(run);
    if (json_report_enabled()) write_json_report(run);
    // Last: a metrics file that cannot be written turns the status to 1.
    if (metrics_enabled()) write_metrics(run);
    exit_run(run.status);
}

namespace {

Reason reason_of(unfinished::Reason reason) {
    switch (reason) {
    case unfinished::Reason::module_exit: return Reason::module_exit;
    case unfinished::Reason::out_of_memory: return Reason::out_of_memory;
    case unfinished::Reason::timeout: return Reason::timeout;
    }
    return Reason::unfinished;
}

}  // namespace

void answer_unfinished_run(unfinished::Reason reason, const std::string& words) {
    RunRecord& run = run_record();
    if (reason == unfinished::Reason::out_of_memory) {
        std::vector<CertificateEntry>().swap(run.certificates);
        decltype(run.by_key)().swap(run.by_key);
        std::vector<CertificateTest>().swap(run.tests);
    }
    run.status = 1;
    run.complete = false;
    run.unfinished_reason = reason_of(reason);
    run.unfinished_words = words;
    flush_report();
    write_verdict(run);
    if (json_report_enabled()) write_json_report(run);
    // A watched machine's file says the run failed, rather than keep the
    // last run's answer.
    if (metrics_enabled()) write_metrics(run);
}

void answer_unfinished_run_smallest(unfinished::Reason reason) {
    if (json_report_enabled()) write_smallest_json_report(run_record(), reason_of(reason));
}
