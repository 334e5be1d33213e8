#include "platform/schemes/scheme.h"

namespace platform {

// Each defined in its scheme's file.
const SignatureScheme& rsa_pkcs1_scheme();
const SignatureScheme& ecdsa_scheme();

const SignatureScheme* scheme_for(CK_KEY_TYPE key_type) {
    switch (key_type) {
    case CKK_RSA: return &rsa_pkcs1_scheme();
    case CKK_EC: return &ecdsa_scheme();
    default: return nullptr;
    }
}

}  // namespace platform
