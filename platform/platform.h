// The certificate-store and provider operations the run calls, under the
// platform's own names. On Windows they are the system's (crypt32, advapi32);
// elsewhere this header declares the same names and store.cpp / provider.cpp
// back them with PKCS#11 tokens. The report's output is console.h's.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <wincrypt.h>

#else

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using DWORD = std::uint32_t;
using BOOL = int;
using ALG_ID = unsigned int;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCVOID = const void*;
using ULONG_PTR = std::uintptr_t;

#ifndef TRUE
// Guarded, like FALSE below, because another header in the same translation unit may already
// define it.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using HCERTSTORE = void*;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;

struct _CERT_INFO;  // not filled by this platform: pCertInfo stays null
using PCERT_INFO = _CERT_INFO*;

// pbCertEncoded and cbCertEncoded belong together: the second is the byte count of the first, and
// the encoded bytes carry no terminator.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
using PCRYPT_KEY_PROV_PARAM = CRYPT_KEY_PROV_PARAM*;

struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

// Store and certificate constants.
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define X509_ASN_ENCODING 0x00000001u

// Provider constants.
#define PROV_RSA_FULL 1u
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u
#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define CALG_SHA1 0x00008004u

// Last-error codes.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MORE_DATA 234u
#define E_INVALIDARG 0x80070057u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define NTE_FAIL 0x80090020u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_ASN1_CORRUPT 0x80093103u
#define SCARD_E_INVALID_CHV 0x8010002Au
#define SCARD_E_CARD_UNSUPPORTED 0x8010001Cu
#define SCARD_E_NO_SMARTCARD 0x8010000Cu
#define SCARD_W_REMOVED_CARD 0x80100069u
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define SCARD_W_CHV_BLOCKED 0x8010006Cu
#define SCARD_W_CANCELLED_BY_USER 0x8010006Eu
#define SCARD_W_CARD_NOT_AUTHENTICATED 0x8010006Fu

// Store operations.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// Provider operations.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// Read it right after the failed call, before another call can replace the code.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

#endif
