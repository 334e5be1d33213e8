// A certificate's key as crypt32 tells it: type, size, curve.
#pragma once

#include "platform/facts.h"

// False when the certificate carries no public key information.
bool read_key_facts(PCCERT_CONTEXT certificate, CertificateFacts& facts);
