// --metrics: the run's record in Prometheus' text exposition format
// (version 0.0.4), for a machine that is watched rather than checked by
// hand: on standard output, or with --metrics-file in a file that is
// replaced whole, where node_exporter's textfile collector serves it.
#pragma once

#include <cstdint>
#include <string>

#include "outcome/record.h"
#include "platform/facts.h"

// file: where the text goes; empty for standard output. Notes the run's
// start for signprobe_run_duration_seconds.
void enable_metrics(const std::string& file);
bool metrics_enabled();

// When and how long: the wall clock's seconds since 1970, and the run's
// duration in seconds.
struct MetricsTime {
    std::int64_t now = 0;
    double run_seconds = 0;
};

// The text, from the record and the store's facts.
std::string metrics_text(const RunRecord& run, const StoreFacts& store, const MetricsTime& time);

// Writes the text where enable_metrics said. A file that cannot be written
// is said on standard error, the file left as it was, and the run's status
// becomes 1.
void write_metrics(RunRecord& run);
