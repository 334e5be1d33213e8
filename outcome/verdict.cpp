#include "outcome/verdict.h"

void write_verdict(const RunRecord& /*run*/) {}
