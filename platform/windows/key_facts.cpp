/*
 * Fills in a certificate's key type, curve and size from its public key information. The
 * algorithm's OID decides the type, and for an EC key the encoded parameters are looked up in a
 * small table of curves.
 */
#include "platform/windows/key_facts.h"

#include <cstring>

namespace {

// The curve's OID as DER, in the algorithm's parameters.
struct Curve {
    const char* name;
    unsigned char der[12];
    // The bytes of der in use; the rest of the array is zero filler and must not be compared.
    unsigned size;
};
constexpr Curve CURVES[] = {
    {"P-256", {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 10},
    {"P-384", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 7},
    {"P-521", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 7},
};

}  // namespace

bool read_key_facts(PCCERT_CONTEXT certificate, CertificateFacts& facts) {
    if (certificate == nullptr || certificate->pCertInfo == nullptr) return false;
    CERT_PUBLIC_KEY_INFO& key = certificate->pCertInfo->SubjectPublicKeyInfo;
    const char* oid = key.Algorithm.pszObjId != nullptr ? key.Algorithm.pszObjId : "";
    if (std::strcmp(oid, szOID_RSA_RSA) == 0) {
        facts.key_type = "RSA";
    } else if (std::strcmp(oid, szOID_ECC_PUBLIC_KEY) == 0) {
        facts.key_type = "EC";
        const CRYPT_OBJID_BLOB& parameters = key.Algorithm.Parameters;
        for (const Curve& curve : CURVES) {
            // The size is compared first, so memcmp stays within both. With no match facts.curve
            // is left as it came.
            if (parameters.cbData == curve.size && std::memcmp(parameters.pbData, curve.der, curve.size) == 0) {
                facts.curve = curve.name;
            }
        }
    } else {
        // Any other algorithm is told by its OID, empty if there is none, and still counts as
        // success.
        facts.key_type = oid;
    }
    facts.key_bits = CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &key);
    return true;
}
