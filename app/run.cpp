#include "app/run.h"

#include <cstdlib>

#include "outcome/record.h"
#include "platform/shared/console.h"
#include "platform/platform.h"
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

}  // namespace

int run(PinSource& pin) {
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, WSTR("My"));
    note_step(Step::open_store, store != nullptr);
    if (store == nullptr) fail("error with CertOpenStore", GetLastError());

    name_buffer = static_cast<WCHAR*>(std::calloc(NAME_CAPACITY, sizeof(WCHAR)));
    if (name_buffer == nullptr) fail("error with allocating the name buffer", ERROR_NOT_ENOUGH_MEMORY);

    list_certificates(store, name_buffer);

    FirstCertificate first = report_first_certificate(store, name_buffer);
    sign_test_message(first, pin);

    BOOL closed = CertCloseStore(store, 0);
    note_step(Step::close_store, closed);
    if (!closed) {
        print_narrow("Failed CertCloseStore\n");
        print_narrow("\nerror num %d\n", static_cast<int>(GetLastError()));
        end_run(1);
    }
    print_narrow("\n***\nend\n***\n");
    return 0;
}
