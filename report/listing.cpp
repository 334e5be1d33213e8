/*
 * Walks the store and, for each certificate, prints its name and size, notes it for the outcome
 * and prints its key-provider information or the read error.
 */
#include "report/listing.h"

#include "platform/shared/console.h"
#include "outcome/record.h"
#include "report/key_prov_info.h"

void list_certificates(HCERTSTORE store, WCHAR* name_buffer) {
    PCCERT_CONTEXT certificate = nullptr;
    // Each call frees the context passed in, so none is freed here; leaving the loop early would
    // leave one to free.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        DWORD capacity = NAME_CAPACITY;
        // name_buffer must hold NAME_CAPACITY units; a longer name is cut to fit.
        CertGetNameStringW(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name_buffer, capacity);
        print_wide(WSTR("\nNom du certificat : %s\n"), name_buffer);
        print_narrow("Taille du certificat : %d\n", static_cast<int>(certificate->cbCertEncoded));
        const CRYPT_KEY_PROV_INFO* record = read_key_prov_info(certificate);
        note_certificate(certificate, name_buffer, record, record != nullptr ? 0 : GetLastError());
        if (record != nullptr) {
            print_key_prov_info(record);
        } else {
            print_key_prov_info_error();
        }
    }
}
