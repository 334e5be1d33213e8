#include "app/run.h"

#include <cstdlib>

#include "outcome/record.h"
#include "outcome/run_end.h"
#include "platform/facts.h"
#include "platform/shared/console.h"
#include "platform/shared/unfinished.h"
#include "platform/platform.h"
#include "report/key_prov_info.h"
#include "report/listing.h"
#include "signing/first_certificate.h"
#include "signing/sign_test_message.h"

namespace {

// Held until the process ends, reachable for leak checkers.
HCERTSTORE store = nullptr;
WCHAR* name_buffer = nullptr;

[[noreturn]] void fail(const char* text, DWORD error) {
    print_narrow("%s", text);
    print_narrow("\nerror num %d\n", static_cast<int>(error));
    end_run(1);
}

// --all: after the first certificate's test, each further certificate with
// key-provider information gets the same test, introduced by a line that
// names it. A fatal step ends only that certificate's test. True when every
// one signed.
bool test_further_certificates(HCERTSTORE opened, PinSource& pin) {
    bool all_signed = true;
    // A walk of its own from the start: the first certificate stays held,
    // as the enumeration hands back only what it gave this walk.
    PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(opened, nullptr);
    while (certificate != nullptr && (certificate = CertEnumCertificatesInStore(opened, certificate)) != nullptr) {
        // Without a key there is nothing to test; the listing said why.
        if (read_key_prov_info(certificate) == nullptr) continue;
        DWORD capacity = NAME_CAPACITY;
        CertGetNameStringW(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name_buffer, capacity);
        print_wide(WSTR("\nselect the next cert: %s\n"), name_buffer);
        FirstCertificate next = report_certificate_to_test(certificate, name_buffer);
        if (!sign_test_message(next, pin)) all_signed = false;
    }
    return all_signed;
}

}  // namespace

int run(PinSource& pin, const RunOptions& options) {
    unfinished::doing("opening the store");
    // Before the listing: it reads every certificate's health then.
    run_record().list_only = options.list;
    if (options.list) run_record().facts_of_every_certificate = true;
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, WSTR("My"));
    note_step(Step::open_store, store != nullptr);
    if (store == nullptr) fail("error with CertOpenStore", GetLastError());

    name_buffer = static_cast<WCHAR*>(std::calloc(NAME_CAPACITY, sizeof(WCHAR)));
    if (name_buffer == nullptr) fail("error with allocating the name buffer", ERROR_NOT_ENOUGH_MEMORY);

    unfinished::doing("listing the certificates");
    // The listing asks for the facts of each certificate: read ahead,
    // where the platform can do it faster than one by one.
    if (run_record().facts_of_every_certificate) platform_read_facts_ahead(store);
    list_certificates(store, name_buffer);

    // --list: the store listed is the answer; an empty one lists nothing.
    bool all_signed = !run_record().certificates.empty();
    if (!options.list) {
        unfinished::doing("testing the first certificate");
        FirstCertificate first = report_first_certificate(store, name_buffer);
        all_signed = sign_test_message(first, pin);
        if (!all_signed && !options.all) end_run(1);
        if (options.all) {
            unfinished::doing("testing the further certificates");
            all_signed = test_further_certificates(store, pin) && all_signed;
            pin.forget_all();
        }
    }

    unfinished::doing("closing the store");
    BOOL closed = CertCloseStore(store, 0);
    note_step(Step::close_store, closed);
    if (!closed) {
        print_narrow("Failed CertCloseStore\n");
        print_narrow("\nerror num %d\n", static_cast<int>(GetLastError()));
        end_run(1);
    }
    print_narrow("\n***\nend\n***\n");
    return all_signed ? 0 : 1;
}
