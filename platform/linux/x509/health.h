// A certificate's health as this machine sees it: its validity, its key
// usage, and whether it chains to a trust anchor of OpenSSL's default trust
// store (p11-kit-trust's anchors on Debian), with the CA certificates on its
// own token as intermediates.
#pragma once

#include "platform/facts.h"
#include "platform/linux/pkcs11/model.h"

namespace platform {

// Fills the token, validity, key usage and chain fields; only the token when
// the certificate's value is no certificate OpenSSL reads.
bool read_certificate_health(const Certificate& certificate, CertificateFacts& facts);

}  // namespace platform
