// The facts of platform/facts.h on PKCS#11 tokens.
#include "platform/facts.h"

FailureFacts platform_last_failure() { return {}; }

bool platform_certificate_facts(PCCERT_CONTEXT /*certificate*/, CertificateFacts& /*facts*/) { return false; }

StoreFacts platform_store_facts() { return {}; }
