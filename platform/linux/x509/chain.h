// The chain check: OpenSSL builds and validates the path of a certificate
// (X509_verify_cert) to the anchors of this machine's trust store, through
// the CA certificates of the certificate's store that may lie on it, at the
// run's time, with RFC 5280's default policy inputs (any policy, none
// required by the user).
#pragma once

#include <openssl/x509.h>

#include "platform/facts.h"
#include "platform/linux/pkcs11/model.h"

namespace platform {

// Fills the chain fields of `facts` for `x`, the certificate parsed.
void read_chain(const Certificate& certificate, X509* x, CertificateFacts& facts);

}  // namespace platform
