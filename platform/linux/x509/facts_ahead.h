// The facts of every certificate of a store read ahead, on worker threads,
// for a run that reports them all (the JSON report, --list, the metrics):
// a store of thousands costs a parse and a chain check each. Only what the
// quick parse settles is read so (health.h's read_quick_facts): no revocation
// is asked there, and a certificate whose chain needs its key parsed in full
// is left to be read when asked, as without the read ahead.
#pragma once

#include "platform/linux/pkcs11/model.h"

namespace platform {

// Fills `facts_ahead` of the certificates it settles; nothing where more
// threads would not help (a few certificates, one processor).
void read_facts_ahead(Store& store);

}  // namespace platform
