// How every run ends: the verdict on standard error, then, when asked for,
// the JSON report and the metrics, all written from the run's record.
// Apart from the record, which only notes what happened: the record is
// below the words made from it.
#pragma once

#include <string>

#include "platform/shared/unfinished.h"

// Ends the run with this status: the report flushed, the verdict (and the
// JSON report), then the process ends.
[[noreturn]] void end_run(int status);

// The answer of a run that cannot finish (platform/shared/unfinished.h):
// the report flushed, the verdict and the JSON report of what the run
// noted, marked unfinished. Out of memory, the certificates and tests
// noted are let go first, so that the answer has their memory and stays
// small. The caller ends the process.
void answer_unfinished_run(unfinished::Reason reason, const std::string& words);
// The same, allocating nothing: the smallest JSON report, when one was asked for.
void answer_unfinished_run_smallest(unfinished::Reason reason);
