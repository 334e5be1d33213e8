// The first certificate of the store, reported again before it is used.
#pragma once

#include "platform/platform.h"

struct FirstCertificate {
    PCCERT_CONTEXT certificate = nullptr;
    // Null when the key-provider read failed.
    const CRYPT_KEY_PROV_INFO* record = nullptr;
};

// Ends the run when the store holds no certificate: every later step needs one.
FirstCertificate report_first_certificate(HCERTSTORE store, WCHAR* name_buffer);

// A certificate's block before its test: "name = ", then, when its
// key-provider information reads, its lines and the key spec's meaning. The
// certificate is noted for the record and its test begun.
FirstCertificate report_certificate_to_test(PCCERT_CONTEXT certificate, WCHAR* name_buffer);
