// Whether the certificates of a chain are revoked, through OpenSSL: the
// CRLs of the trust folder (its hashed files <hash>.r<n>, with OpenSSL's
// extended CRL support and delta CRLs), then, online, the OCSP responders
// and the http CRL distribution points each certificate names (OpenSSL's
// HTTP and OCSP clients, with short time limits). SIGNPROBE_REVOCATION
// chooses how far it goes.
#pragma once

#include <openssl/x509_vfy.h>

#include "platform/facts.h"

namespace platform {

// Fills facts.revocation for `chain` as OpenSSL built it (the certificate
// first, the trust anchor last, whose own revocation is not asked).
void read_revocation(X509_STORE* store, STACK_OF(X509) * chain, CertificateFacts& facts);

}  // namespace platform
