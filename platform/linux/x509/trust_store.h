// OpenSSL's trust store of this machine (p11-kit-trust's anchors on Debian),
// as the chain check uses it.
#pragma once

#include <openssl/x509_vfy.h>

namespace platform {

// Made once for the run; null when OpenSSL cannot make one. Its folder of
// hashed links is looked up by name as a chain needs it, its bundle file
// read whole: the folder alone where it covers the bundle.
X509_STORE* trust_store();

}  // namespace platform
