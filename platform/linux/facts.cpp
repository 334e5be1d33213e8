// The facts of platform/facts.h on PKCS#11 tokens.
#include "platform/facts.h"

#include "platform/linux/handles.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/store_facts.h"
#include "platform/linux/x509/key_facts.h"
#include "platform/shared/text/printable.h"

using namespace platform;

FailureFacts platform_last_failure() { return {}; }

bool platform_certificate_facts(PCCERT_CONTEXT pCert, CertificateFacts& facts) {
    Certificate* certificate = certificate_from(pCert);
    if (certificate == nullptr) return false;
    facts.token = text::printable_utf8(certificate->token->label);
    return read_key_facts(certificate->value.data(), certificate->value.size(), facts);
}

StoreFacts platform_store_facts() { return last_store_facts(); }
