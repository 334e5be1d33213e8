// The facts of platform/facts.h on the system's store.
#include "platform/facts.h"

#include "platform/windows/key_facts.h"

FailureFacts platform_last_failure() { return {}; }

bool platform_certificate_facts(PCCERT_CONTEXT certificate, CertificateFacts& facts) {
    return read_key_facts(certificate, facts);
}

// The system's store has no modules or tokens to tell of.
StoreFacts platform_store_facts() { return {}; }
