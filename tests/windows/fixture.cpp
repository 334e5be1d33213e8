// Puts test certificates into the current user's "My" store, the way a user's
// import would, except that every key gets a container of its own: Wine's
// PFXImportCertStore puts all keys into one container named after the user,
// so a second import would overwrite the first key.
//
//   signprobe-fixture pfx FILE PASSWORD CONTAINER   certificate and its key
//   signprobe-fixture cert FILE                     a DER certificate, no key
//   signprobe-fixture clear                         empties "My", deletes its keys
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* step) {
    DWORD error = GetLastError();
    std::fprintf(stderr, "signprobe-fixture: %s failed, last error 0x%08lx\n", step, static_cast<unsigned long>(error));
    std::exit(1);
}

std::vector<BYTE> read_file(const wchar_t* path) {
    std::vector<BYTE> data;
    FILE* in = _wfopen(path, L"rb");
    if (in != nullptr) {
        BYTE chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.insert(data.end(), chunk, chunk + got);
        std::fclose(in);
    }
    if (data.empty()) {
        std::fprintf(stderr, "signprobe-fixture: cannot read %ls\n", path);
        std::exit(1);
    }
    return data;
}

HCERTSTORE open_my() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    if (store == nullptr) fail("CertOpenStore My");
    return store;
}

// The certificate's key-provider record, or an empty block when it has none.
std::vector<BYTE> key_prov_info(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
    std::vector<BYTE> record(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, record.data(), &size)) return {};
    return record;
}

void delete_container(const CRYPT_KEY_PROV_INFO& info) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, info.pwszContainerName, info.pwszProvName, info.dwProvType,
                         CRYPT_DELETEKEYSET | (info.dwFlags & CRYPT_MACHINE_KEYSET));
}

// The key as a PRIVATEKEYBLOB, exported from wherever the import put it.
std::vector<BYTE> export_private_key(PCCERT_CONTEXT cert) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD spec = 0;
    BOOL must_free = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &must_free)) {
        fail("CryptAcquireCertificatePrivateKey");
    }
    HCRYPTKEY key = 0;
    // The import's record may carry a spec that names no key (3): try both.
    if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) && !CryptGetUserKey(prov, AT_SIGNATURE, &key)) {
        fail("CryptGetUserKey");
    }
    DWORD size = 0;
    if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size)) fail("CryptExportKey (size)");
    std::vector<BYTE> blob(size);
    if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) fail("CryptExportKey");
    blob.resize(size);
    CryptDestroyKey(key);
    if (must_free) CryptReleaseContext(prov, 0);
    return blob;
}

// A key that does not belong to the certificate would make every later
// signature check fail for a reason that is not signprobe's. The public key
// goes into a provider of its own: imported into the container, it would
// take the place of the key pair.
void check_key_matches(HCRYPTPROV prov, DWORD spec, PCCERT_CONTEXT cert) {
    static const BYTE probe[] = "signprobe fixture";
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) fail("CryptCreateHash (key check)");
    if (!CryptHashData(hash, probe, sizeof probe - 1, 0)) fail("CryptHashData (key check)");
    BYTE signature[1024];
    DWORD length = sizeof signature;
    if (!CryptSignHashW(hash, spec, nullptr, 0, signature, &length)) fail("CryptSignHashW (key check)");
    CryptDestroyHash(hash);

    HCRYPTPROV verifier = 0;
    if (!CryptAcquireContextW(&verifier, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        fail("CryptAcquireContextW (key check)");
    }
    HCRYPTKEY public_key = 0;
    if (!CryptImportPublicKeyInfo(verifier, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &public_key)) {
        fail("CryptImportPublicKeyInfo (key check)");
    }
    if (!CryptCreateHash(verifier, CALG_SHA1, 0, 0, &hash)) fail("CryptCreateHash (key check)");
    if (!CryptHashData(hash, probe, sizeof probe - 1, 0)) fail("CryptHashData (key check)");
    if (!CryptVerifySignatureW(hash, signature, length, public_key, nullptr, 0)) {
        fail("the key in the new container does not match the certificate: CryptVerifySignatureW");
    }
    CryptDestroyHash(hash);
    CryptDestroyKey(public_key);
    CryptReleaseContext(verifier, 0);
}

// A new, empty container of that name, whatever held the name before.
HCRYPTPROV new_container(const std::wstring& container) {
    HCRYPTPROV prov = 0;
    if (CryptAcquireContextW(&prov, container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return prov;
    if (GetLastError() != static_cast<DWORD>(NTE_EXISTS)) fail("CryptAcquireContextW (new container)");
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    if (!CryptAcquireContextW(&prov, container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        fail("CryptAcquireContextW (renewed container)");
    }
    return prov;
}

// The certificate's key moved into a container of its own name, checked
// against the certificate, and the certificate into My with a record that
// names that container.
void move_key_to_container(PCCERT_CONTEXT cert, const std::vector<BYTE>& old_record, const std::wstring& container,
                           HCERTSTORE my) {
    std::vector<BYTE> blob = export_private_key(cert);
    HCRYPTPROV prov = new_container(container);
    HCRYPTKEY key = 0;
    if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key)) fail("CryptImportKey");
    CryptDestroyKey(key);
    // The spec the key really has, from the blob's algorithm.
    const BLOBHEADER* header = reinterpret_cast<const BLOBHEADER*>(blob.data());
    DWORD spec = header->aiKeyAlg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    SecureZeroMemory(blob.data(), blob.size());
    check_key_matches(prov, spec, cert);
    CryptReleaseContext(prov, 0);

    std::wstring name = container;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = name.data();
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = spec;
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        fail("CertSetCertificateContextProperty");
    }
    delete_container(*reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(old_record.data()));
    if (!CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        fail("CertAddCertificateContextToStore");
    }
}

void import_pfx(const wchar_t* path, const wchar_t* password, const wchar_t* container_name) {
    std::vector<BYTE> data = read_file(path);
    CRYPT_DATA_BLOB pfx{static_cast<DWORD>(data.size()), data.data()};
    HCERTSTORE imported = PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE | CRYPT_USER_KEYSET);
    if (imported == nullptr) fail("PFXImportCertStore");
    HCERTSTORE my = open_my();

    int with_key = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(imported, cert)) != nullptr) {
        std::vector<BYTE> old_record = key_prov_info(cert);
        if (old_record.empty()) continue;  // a chain certificate: not ours to list
        if (++with_key > 1) {
            std::fprintf(stderr, "signprobe-fixture: %ls holds more than one key\n", path);
            std::exit(1);
        }
        move_key_to_container(cert, old_record, container_name, my);
    }
    if (with_key == 0) {
        std::fprintf(stderr, "signprobe-fixture: %ls holds no key\n", path);
        std::exit(1);
    }
    if (!CertCloseStore(my, 0)) fail("CertCloseStore My");
    CertCloseStore(imported, 0);
}

void import_cert(const wchar_t* path) {
    std::vector<BYTE> der = read_file(path);
    HCERTSTORE my = open_my();
    if (!CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        fail("CertAddEncodedCertificateToStore");
    }
    if (!CertCloseStore(my, 0)) fail("CertCloseStore My");
}

void clear() {
    HCERTSTORE my = open_my();
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(my, nullptr)) != nullptr) {
        std::vector<BYTE> record = key_prov_info(cert);
        if (!record.empty()) delete_container(*reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(record.data()));
        if (!CertDeleteCertificateFromStore(cert)) fail("CertDeleteCertificateFromStore");
    }
    // Wine writes deletions out only when the store is released, and deleted
    // certificates keep it referenced: commit them explicitly.
    if (!CertControlStore(my, 0, CERT_STORE_CTRL_COMMIT, nullptr)) fail("CertControlStore commit");
    if (!CertCloseStore(my, 0)) fail("CertCloseStore My");
}

int usage() {
    std::fputs(
        "usage: signprobe-fixture pfx FILE PASSWORD CONTAINER\n"
        "       signprobe-fixture cert FILE\n"
        "       signprobe-fixture clear\n",
        stderr);
    return 2;
}

}  // namespace

// Wide arguments: the narrow ones are in the ANSI code page, which cannot
// hold every container name.
int wmain(int argc, wchar_t** argv) {
    if (argc == 5 && std::wcscmp(argv[1], L"pfx") == 0) {
        import_pfx(argv[2], argv[3], argv[4]);
    } else if (argc == 3 && std::wcscmp(argv[1], L"cert") == 0) {
        import_cert(argv[2]);
    } else if (argc == 2 && std::wcscmp(argv[1], L"clear") == 0) {
        clear();
    } else {
        return usage();
    }
    return 0;
}
