// The personal store: every X.509 certificate object on every token that the
// user's p11-kit configuration reaches, then on the user's NSS database, or
// on the one module SIGNPROBE_MODULE names. Everything a certificate needs is read once, when the store opens
// (pkcs11/modules.cpp, pkcs11/token_reader.cpp).
#include <memory>
#include <new>
#include <vector>

#include "platform/linux/last_error.h"
#include "platform/linux/handles.h"
#include "platform/linux/pkcs11/empty_store.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/modules.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/store_facts.h"
#include "platform/linux/record/key_prov_record.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/text/unicode.h"
#include "platform/linux/x509/issuer_index.h"
#include "platform/linux/x509/name.h"
#include "platform/shared/error_output.h"

namespace platform {
namespace {

bool same_store_name(const WCHAR* name, const char* expected) {
    // System store names are not case-sensitive.
    for (; *expected != 0; ++name, ++expected) {
        if (*name == 0) return false;
        WCHAR a = *name;
        char b = *expected;
        if (a >= u'A' && a <= u'Z') a = static_cast<WCHAR>(a - u'A' + u'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != static_cast<WCHAR>(b)) return false;
    }
    return *name == 0;
}

// Every store opened, kept to the end of the process: certificates handed
// out stay valid after their store is closed, as the platform's are.
std::vector<std::unique_ptr<Store>>& all_stores() {
    static auto* stores = new std::vector<std::unique_ptr<Store>>;
    return *stores;
}

const std::u16string& certificate_name(Certificate& certificate) {
    if (!certificate.name_ready) {
        // A label ends at its first NUL byte, as C text does.
        std::string label = certificate.label.substr(0, certificate.label.find('\0'));
        if (label.empty()) {
            // The store's one parse of it, which the chain check and the
            // signature then take too.
            X509Owner parsed = issuer_index(certificate).parsed(certificate);
            label = display_name(parsed.get());
        }
        certificate.name = text::printable(text::utf8_to_utf16(label));
        certificate.name_ready = true;
    }
    return certificate.name;
}

}  // namespace
}  // namespace platform

using namespace platform;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/, HCRYPTPROV_LEGACY /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W) {
        set_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if ((dwFlags & 0x00FF0000u) != CERT_SYSTEM_STORE_CURRENT_USER) {
        set_error(E_INVALIDARG);
        return nullptr;
    }
    if (pvPara == nullptr || !same_store_name(static_cast<const WCHAR*>(pvPara), "My")) {
        set_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto store = std::make_unique<Store>();
    DWORD error = ERROR_SUCCESS;
    try {
        error = load_modules(*store);
    } catch (const std::bad_alloc&) {
        // A token's reading catches its own; this is what is left around it.
        error_output::message("out of memory while opening the store");
        store->open_problem = {Reason::store_not_opened, "out of memory while opening the store"};
        error = NTE_NO_MEMORY;
    }
    note_store_facts(*store);
    if (error != ERROR_SUCCESS) {
        release_modules(*store);
        set_error(error);
        return nullptr;
    }
    store->open = true;
    if (store->certificates.empty()) explain_empty_store(*store);
    register_handle(store.get(), HandleKind::store, store.get());
    for (auto& certificate : store->certificates) {
        register_handle(&certificate->context, HandleKind::certificate, certificate.get());
    }
    all_stores().push_back(std::move(store));
    set_error(ERROR_SUCCESS);
    return all_stores().back().get();
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    Store* store = store_from(hCertStore);
    if (store == nullptr) {
        set_error(E_INVALIDARG);
        return nullptr;
    }
    std::size_t next = 0;
    if (pPrevCertContext != nullptr) {
        Certificate* previous = certificate_from(pPrevCertContext);
        if (previous == nullptr || previous->store != store) {
            set_error(E_INVALIDARG);
            return nullptr;
        }
        next = previous->index + 1;
    }
    if (next >= store->certificates.size()) {
        set_error(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return &store->certificates[next]->context;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD /*dwFlags*/, void* /*pvTypePara*/,
                         LPWSTR pszNameString, DWORD cchNameString) {
    Certificate* certificate = certificate_from(pCertContext);
    static const std::u16string empty;
    const std::u16string& name =
        certificate != nullptr && dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE ? certificate_name(*certificate) : empty;
    return text::copy_wide_cut(name, pszNameString, cchNameString);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
    Certificate* certificate = certificate_from(pCertContext);
    if (certificate == nullptr || pcbData == nullptr) return fail(E_INVALIDARG);
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID || !certificate->key.present) return fail(CRYPT_E_NOT_FOUND);
    DWORD error = layout_key_prov_info(key_prov_source(*certificate), pvData, pcbData);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
    Store* store = store_from(hCertStore);
    if (store == nullptr || !store->open) return fail(ERROR_INVALID_HANDLE);
    // Certificates still held stay readable: the store's memory lives on,
    // only the tokens are let go.
    release_modules(*store);
    store->open = false;
    return TRUE;
}
