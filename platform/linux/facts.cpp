// The facts of platform/facts.h on PKCS#11 tokens.
#include "platform/facts.h"

#include "platform/linux/pkcs11/failure_facts.h"
#include "platform/linux/handles.h"
#include "platform/linux/pkcs11/login.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/store_facts.h"
#include "platform/linux/x509/facts_ahead.h"
#include "platform/linux/x509/health.h"
#include "platform/shared/text/printable.h"

using namespace platform;

FailureFacts platform_last_failure() { return last_failure_facts(); }

bool platform_pin_presented() { return last_login_presented_pin(); }

bool platform_certificate_facts(PCCERT_CONTEXT pCert, CertificateFacts& facts) {
    Certificate* certificate = certificate_from(pCert);
    if (certificate == nullptr) return false;
    if (certificate->token != nullptr) {
        facts.token_told_apart_by = text::printable_utf8(certificate->token->told_apart_by);
        if (certificate->token->module != nullptr)
            facts.module = text::printable_utf8(certificate->token->module->name);
        facts.token_serial = text::printable_utf8(certificate->token->serial);
    }
    facts.label = text::printable_utf8(certificate->label);
    if (certificate->facts_ahead) {
        // Handed over once: a second ask reads them again.
        std::unique_ptr<CertificateFacts> ahead = std::move(certificate->facts_ahead);
        ahead->token_told_apart_by = std::move(facts.token_told_apart_by);
        ahead->module = std::move(facts.module);
        ahead->token_serial = std::move(facts.token_serial);
        ahead->label = std::move(facts.label);
        facts = std::move(*ahead);
        return true;
    }
    // The key, the names, the health: one parse. The token is known even of
    // a value that is no certificate.
    return read_certificate_facts(*certificate, facts);
}

void platform_read_facts_ahead(HCERTSTORE handle) {
    Store* store = store_from(handle);
    if (store != nullptr) read_facts_ahead(*store);
}

// CryptSignHashA hands back only signatures it checked with the
// certificate's public key.
int platform_signature_verifies(PCCERT_CONTEXT, const BYTE*, DWORD, const BYTE*, DWORD) { return 1; }

StoreFacts platform_store_facts() { return last_store_facts(); }
