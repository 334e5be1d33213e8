// The answer in words on standard error: the certificate's health and the
// verdict line that ends every run.
#pragma once

#include "outcome/record.h"

void write_verdict(const RunRecord& run);
