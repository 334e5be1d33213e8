// The chain check: OpenSSL builds and validates the path of a certificate
// (X509_verify_cert) to the anchors of this machine's trust store, through
// the CA certificates of the certificate's store that may lie on it, at the
// run's time, with RFC 5280's default policy inputs (any policy, none
// required by the user).
#pragma once

#include <openssl/x509.h>

#include "platform/facts.h"
#include "platform/linux/x509/issuer_index.h"

namespace platform {

// Fills the chain fields of `facts` for `x`, the certificate parsed, and
// says so. `x` parsed without its key (QuickParser) is judged only where
// the verifier finds no issuer for it at all, the first thing it looks for
// and none of its key's business; else nothing is filled and the answer is
// false: the certificate is to be judged again, parsed in full.
// The store's certificates that may lie on its path come from `index`.
bool read_chain(X509* x, CertificateFacts& facts, IssuerIndex& index, bool key_decoded = true);

}  // namespace platform
