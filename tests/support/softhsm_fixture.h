// Everything a test on SoftHSM2 tokens uses: keys and certificates
// (certificates.h), the environment for in-process runs (environment.h) and
// the tokens themselves (softhsm_token.h).
#pragma once

#include "support/bytes.h"
#include "support/certificates.h"
#include "support/environment.h"
#include "support/softhsm_token.h"
