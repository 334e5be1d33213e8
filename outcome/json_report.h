// --json: the run's record as one JSON document on standard output, the
// shape described by doc/signprobe-report.schema.json ("format": 1).
#pragma once

#include <string>

#include "outcome/record.h"

void enable_json_report();
bool json_report_enabled();

// The document for this record, and the platform's facts of the store.
std::string json_report(const RunRecord& run);
void write_json_report(const RunRecord& run);
