// How every run ends: the verdict on standard error, then, when asked for,
// the JSON report on standard output, both written from the run's record.
// Apart from the record, which only notes what happened: the record is
// below the words made from it.
#pragma once

// Ends the run with this status: the report flushed, the verdict (and the
// JSON report), then the process ends.
[[noreturn]] void end_run(int status);
