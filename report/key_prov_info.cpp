/*
 * Reads a certificate's key-provider record into one static buffer and prints its fields, or the
 * reason it could not be read. A caller reads first, then prints either the record or the error.
 */
#include "report/key_prov_info.h"

#include "platform/shared/console.h"

const CRYPT_KEY_PROV_INFO* read_key_prov_info(PCCERT_CONTEXT certificate) {
    // The record and its strings are laid out in here by the platform, so
    // it needs the record's alignment.
    alignas(CRYPT_KEY_PROV_INFO) static BYTE buffer[KEY_PROV_INFO_CAPACITY];
    // Goes in as the room available; a record with its strings above that makes the read fail.
    DWORD size = KEY_PROV_INFO_CAPACITY;
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer, &size)) {
        return nullptr;
    }
    return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer);
}

// The record must not be null, so callers test the read's result first.
void print_key_prov_info(const CRYPT_KEY_PROV_INFO* record) {
    print_wide(WSTR("Container name = \n  %s\n"), record->pwszContainerName);
    print_wide(WSTR("Provider name = \n  %s\n"), record->pwszProvName);
    print_wide(WSTR("Provider type number = \n  %d\n"), static_cast<int>(record->dwProvType));
    print_wide(WSTR("Key spec type number = \n  %d\n"), static_cast<int>(record->dwKeySpec));
}

void print_key_prov_info_error() {
    // Taken before any printing, which could change the last error.
    DWORD error = GetLastError();
    print_wide(WSTR("Erreur en lisant la propriété CERT_KEY_PROV_INFO_PROP_ID\n"));
    if (error == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
        print_narrow(" Erreur = %s\n", "CRYPT_E_NOT_FOUND");
    } else if (error == ERROR_MORE_DATA) {
        print_narrow("erreur = %s\n", "ERROR_MORE_DATA");
    } else {
        print_narrow("erreur = %s\n", "UNKNOWN");
    }
}
