// A certificate's facts as this machine sees them, from one parse of it:
// its key, its validity, its key usage, and its chain (chain.h).
#pragma once

#include "platform/facts.h"
#include "platform/linux/pkcs11/model.h"

namespace platform {

class IssuerIndex;

// The facts from the certificate's quick parse (its key decoded on its own)
// through `index`, where they are all a full parse would give; else false,
// and `facts` as it was.
bool read_quick_facts(const Certificate& certificate, CertificateFacts& facts, IssuerIndex& index);

// How the certificate is parsed: quickly, its key decoded on its own,
// wherever that gives the answers a full parse gives (chain.h says where),
// or in full, as the tests compare the two.
enum class FactsParse { quick_where_it_may, full };

// Fills the token, key, validity, key usage and chain fields; only the
// token when the certificate's value is no certificate OpenSSL reads.
bool read_certificate_facts(const Certificate& certificate, CertificateFacts& facts,
                            FactsParse parse = FactsParse::quick_where_it_may);

}  // namespace platform
