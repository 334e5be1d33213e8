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
// The smallest document that says the run did not finish, for this reason
// (out_of_memory), written without allocating: for a run whose answer
// itself ran out of memory.
void write_smallest_json_report(const RunRecord& run, Reason reason);
