#include "signing/first_certificate.h"

#include "outcome/record.h"
#include "outcome/run_end.h"
#include "platform/shared/console.h"
#include "report/key_prov_info.h"
#include "report/listing.h"
#include "signing/test_message.h"

FirstCertificate report_first_certificate(HCERTSTORE store, WCHAR* name_buffer) {
    // The signed cast sets how the byte prints: 0x61 shows 97, while one from 0x80 up would show
    // as negative.
    print_narrow("dump first lettre (decimal) = %d", static_cast<int>(static_cast<signed char>(TEST_MESSAGE[0])));
    print_narrow("select the first cert:\n");
    // The context is not freed here: it goes back to the caller inside FirstCertificate.
    PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr);
    note_step(Step::first_certificate, certificate != nullptr);
    if (certificate == nullptr) {
        print_narrow("no certificate in the store: nothing to sign with\n");
        end_run(1);
    }
    return report_certificate_to_test(certificate, name_buffer);
}

FirstCertificate report_certificate_to_test(PCCERT_CONTEXT certificate, WCHAR* name_buffer) {
    FirstCertificate first;
    first.certificate = certificate;
    DWORD capacity = NAME_CAPACITY;
    CertGetNameStringW(first.certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name_buffer, capacity);
    print_wide(WSTR("name = %s\n"), name_buffer);
    // Points into the shared read buffer, so another read before the signature step would change
    // the key spec that step uses.
    first.record = read_key_prov_info(first.certificate);
    note_certificate(first.certificate, name_buffer, first.record, first.record != nullptr ? 0 : GetLastError());
    begin_test(first.certificate);
    if (first.record != nullptr) {
        print_key_prov_info(first.record);
        // A key spec that is neither of the two prints no meaning line.
        if (first.record->dwKeySpec == AT_SIGNATURE) {
            print_wide(WSTR("Key spec type = Signature\n"));
        } else if (first.record->dwKeySpec == AT_KEYEXCHANGE) {
            print_wide(WSTR("Key spec type = Key Exchange\n"));
        }
    }
    return first;
}
