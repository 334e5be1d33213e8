// A test double of the platform operations, for the failures no real token
// produces on demand. It is driven by SIGNPROBE_FAKE, a list of settings
// separated by ';':
//   certs=N             certificates in the store (default 1)
//   open=fail:CODE      CertOpenStore fails
//   prop=fail:CODE      every key-provider read fails (prop1=... only the first
//                       certificate's reads)
//   spec=N              dwKeySpec of every record (default 2)
//   acquire=fail:CODE   and likewise setparam, createhash, hashdata, sign,
//                       release, close
//   acquire1=fail:CODE  only the first certificate's acquisition fails
//   acquired_spec=N     the key spec the acquisition returns (default: spec)
//   release_flag=1      the acquisition asks the caller to release
//   siglen=N            signature length (default 128); byte i is i % 256
//   nomemory=WHERE      an allocation fails there (sign: in CryptSignHashA;
//                       facts: in platform_store_facts, as the JSON report
//                       is written); several where separated by ','
// It checks the arguments the run passes and says on standard error what
// differs from what the real platform expects.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/facts.h"
#include "platform/pin_questions.h"
#include "platform/platform.h"

namespace {

// Kept per thread, as on Windows. It changes when a configured failure fires, when the enumeration
// reaches its end, or through SetLastError; a call that succeeds leaves the earlier code in place.
thread_local DWORD last_error = 0;

// Values stay as text until a call asks for them, so a misspelt key is stored and draws no
// message.
struct Config {
    std::map<std::string, std::string> values;

    Config() {
        const char* text = std::getenv("SIGNPROBE_FAKE");
        std::string all = text ? text : "";
        std::size_t start = 0;
        // With "certs=2;spec=1" (14 characters) the items start at 0 and 8; the last one finds no
        // ';', ends at 14 and moves start to 15, which ends the loop. An empty text gives one
        // empty item, which is dropped.
        while (start <= all.size()) {
            std::size_t end = all.find(';', start);
            if (end == std::string::npos) end = all.size();
            std::string item = all.substr(start, end - start);
            std::size_t eq = item.find('=');
            // The split is at the first '=', so "sign=fail:5" stores "fail:5" under "sign". A key
            // given twice keeps its last value.
            if (eq != std::string::npos) values[item.substr(0, eq)] = item.substr(eq + 1);
            start = end + 1;
        }
    }

    unsigned long number(const std::string& key, unsigned long fallback) const {
        auto it = values.find(key);
        // Base 0 takes decimal, 0x hexadecimal and leading-zero octal ("010" is 8). The fallback
        // serves only an absent key: text that is no number gives 0.
        return it == values.end() ? fallback : std::strtoul(it->second.c_str(), nullptr, 0);
    }

    // True when the operation is set to fail; the code becomes the last error.
    bool fails(const std::string& key) const {
        auto it = values.find(key);
        // Only the prefix counts: "fail:0x10" sets the last error to 16, while a value without
        // "fail:" lets the call succeed and leaves the last error alone.
        if (it == values.end() || it->second.rfind("fail:", 0) != 0) return false;
        last_error = static_cast<DWORD>(std::strtoul(it->second.c_str() + 5, nullptr, 0));
        return true;
    }
};

const Config& config() {
    // The environment is read once, at the first call that needs a setting; later changes to
    // SIGNPROBE_FAKE have no effect.
    static const Config instance;
    return instance;
}

// nomemory=: an allocation no memory can hold, where the setting says.
void run_out_of_memory(const char* where) {
    auto it = config().values.find("nomemory");
    if (it == config().values.end() ||
        ("," + it->second + ",").find(std::string(",") + where + ",") == std::string::npos) {
        return;
    }
    // Kept through volatiles, so that the allocation is not left out.
    static volatile std::size_t huge = std::size_t{1} << 62;
    static char* volatile never = nullptr;
    never = new char[huge];
    (void)never;
}

void expect(bool condition, const char* what) {
    // A mismatch is only printed: the call then goes on and returns what the settings say, so a
    // test has to look at standard error to notice it.
    if (!condition) std::fprintf(stderr, "fake platform: unexpected %s\n", what);
}

struct FakeCertificate {
    // Must stay the first member: fake_from casts the address of this context back to the whole
    // FakeCertificate.
    CERT_CONTEXT context{};
    std::vector<BYTE> value;
    std::u16string name;
    std::size_t index = 0;
};

struct FakeStore {
    std::vector<FakeCertificate> certificates;
};

FakeStore* the_store = nullptr;
// Handles are only compared, never dereferenced. The two differ so that a hash passed as a
// provider, or the reverse, is reported.
HCRYPTPROV the_provider = 0x1000;
HCRYPTHASH the_hash = 0x2000;

FakeCertificate* fake_from(PCCERT_CONTEXT context) {
    return reinterpret_cast<FakeCertificate*>(const_cast<CERT_CONTEXT*>(context));
}

bool equal_wide(const WCHAR* a, const char16_t* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a, so this is true only when both
    // strings end together: "My" against "Mys" compares 0 with 's'.
    return *a == *b;
}

}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY crypt_provider, DWORD flags,
                         const void* parameter) {
    expect(provider == CERT_STORE_PROV_SYSTEM_W && encoding == 0 && crypt_provider == 0 &&
               flags == CERT_SYSTEM_STORE_CURRENT_USER && equal_wide(static_cast<const WCHAR*>(parameter), u"My"),
           "CertOpenStore arguments");
    if (config().fails("open")) return nullptr;
    the_store = new FakeStore;
    std::size_t count = config().number("certs", 1);
    // Sized once, before any context is handed out: growing the vector later would move the
    // elements and leave callers with dangling pointers. With certs=0 the first enumeration
    // already answers null.
    the_store->certificates.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        FakeCertificate& c = the_store->certificates[i];
        c.index = i;
        // The contents are filler; the lengths, 100, 101 and so on, tell the certificates apart.
        c.value.assign(100 + i, static_cast<BYTE>(0x30));
        std::string name = "Fake certificate " + std::to_string(i + 1);
        c.name.assign(name.begin(), name.end());
        c.context.dwCertEncodingType = X509_ASN_ENCODING;
        // Points into the vector filled above, which therefore must not be resized afterwards.
        c.context.pbCertEncoded = c.value.data();
        c.context.cbCertEncoded = static_cast<DWORD>(c.value.size());
        c.context.hCertStore = the_store;
    }
    return the_store;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    expect(store == the_store, "store handle");
    // The previous context is the only cursor: null starts at index 0, and with two certificates
    // the call after index 1 gets null.
    std::size_t next = previous == nullptr ? 0 : fake_from(previous)->index + 1;
    if (next >= the_store->certificates.size()) {
        last_error = CRYPT_E_NOT_FOUND;
        return nullptr;
    }
    return &the_store->certificates[next].context;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* type_parameter, LPWSTR name,
                         DWORD capacity) {
    expect(type == CERT_NAME_FRIENDLY_DISPLAY_TYPE && flags == 0 && type_parameter == nullptr && capacity == 100,
           "CertGetNameStringW arguments");
    const std::u16string& text = fake_from(certificate)->name;
    // One unit is kept for the terminator, so a 100-unit name would be cut to 99. "Fake
    // certificate 1" has 18 units and returns 19, as the count includes the terminator.
    std::size_t units = text.size() < capacity ? text.size() : capacity - 1;
    for (std::size_t i = 0; i < units; ++i) name[i] = text[i];
    name[units] = 0;
    return static_cast<DWORD>(units + 1);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD property, void* data, DWORD* size) {
    expect(property == CERT_KEY_PROV_INFO_PROP_ID && data != nullptr && *size == 500,
           "CertGetCertificateContextProperty arguments");
    std::size_t index = fake_from(certificate)->index;
    if (config().fails("prop")) return FALSE;
    // Reached only when "prop" did not fail; with prop1=fail:5 and certs=2 the first certificate's
    // read fails and the second still gets its record.
    if (index == 0 && config().fails("prop1")) return FALSE;
    static const char16_t container[] = u"fake-container";
    static const char16_t provider[] = u"Fake Provider";
    auto* record = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    // The strings go right behind the record in the caller's buffer, so the record's pointers are
    // valid only as long as that buffer.
    auto* strings = reinterpret_cast<WCHAR*>(record + 1);
    std::memcpy(strings, container, sizeof container);
    // Half the byte size is the length in 2-byte units, terminator included: 15 for the container,
    // so the provider name starts at unit 15.
    std::memcpy(strings + sizeof container / 2, provider, sizeof provider);
    *record = {};
    record->pwszContainerName = strings;
    record->pwszProvName = strings + sizeof container / 2;
    record->dwProvType = PROV_RSA_FULL;
    record->dwKeySpec = static_cast<DWORD>(config().number("spec", AT_SIGNATURE));
    *size = static_cast<DWORD>(sizeof *record + sizeof container + sizeof provider);
    return TRUE;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
    expect(store == the_store && flags == 0, "CertCloseStore arguments");
    return config().fails("close") ? FALSE : TRUE;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider, DWORD* key_spec,
                                       BOOL* caller_must_release) {
    // The first certificate, or with --all any of the store's.
    expect(the_store != nullptr && fake_from(certificate)->index < the_store->certificates.size() &&
               certificate == &the_store->certificates[fake_from(certificate)->index].context,
           "certificate for the key");
    expect(flags == CRYPT_ACQUIRE_CACHE_FLAG && parameters == nullptr, "CryptAcquireCertificatePrivateKey arguments");
    expect(*key_spec == 0, "key spec before acquisition");
    if (config().fails("acquire")) return FALSE;
    if (fake_from(certificate)->index == 0 && config().fails("acquire1")) return FALSE;
    *provider = the_provider;
    *key_spec = static_cast<DWORD>(config().number("acquired_spec", config().number("spec", AT_SIGNATURE)));
    *caller_must_release = config().number("release_flag", 0) ? TRUE : FALSE;
    return TRUE;
}

BOOL CryptSetProvParam(HCRYPTPROV provider, DWORD parameter, const BYTE* data, DWORD flags) {
    expect(provider == the_provider && flags == 0, "CryptSetProvParam arguments");
    expect(parameter == PP_SIGNATURE_PIN || parameter == PP_KEYEXCHANGE_PIN, "PIN parameter");
    const char* expected = std::getenv("FAKE_EXPECTED_PIN");
    // Without FAKE_EXPECTED_PIN every PIN is reported, and the null test keeps strcmp from
    // running. A differing PIN does not fail the call; only "setparam" does.
    expect(expected != nullptr && std::strcmp(reinterpret_cast<const char*>(data), expected) == 0, "PIN");
    return config().fails("setparam") ? FALSE : TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    expect(provider == the_provider && algorithm == CALG_SHA1 && key == 0 && flags == 0,
           "CryptCreateHash arguments");
    if (config().fails("createhash")) return FALSE;
    *hash = the_hash;
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
    // The length is tested before memcmp, so shorter data is not read past its end.
    expect(hash == the_hash && length == 3 && std::memcmp(data, "abc", 3) == 0 && flags == 0,
           "CryptHashData arguments");
    return config().fails("hashdata") ? FALSE : TRUE;
}

BOOL CryptSignHashA(HCRYPTHASH hash, DWORD key_spec, LPCSTR description, DWORD flags, BYTE* signature,
                    DWORD* length) {
    expect(hash == the_hash && description == nullptr && flags == 0 && *length == 1000, "CryptSignHashA arguments");
    expect(key_spec == config().number("acquired_spec", config().number("spec", AT_SIGNATURE)), "signing key spec");
    if (config().fails("sign")) return FALSE;
    run_out_of_memory("sign");
    DWORD produced = static_cast<DWORD>(config().number("siglen", 128));
    for (DWORD i = 0; i < produced; ++i) signature[i] = static_cast<BYTE>(i % 256);
    *length = produced;
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    expect(provider == the_provider && flags == 0, "CryptReleaseContext arguments");
    // A cached provider belongs to the certificate, so a release is expected only when
    // release_flag told the caller to make one.
    expect(config().number("release_flag", 0) != 0, "release of a cached provider");
    return config().fails("release") ? FALSE : TRUE;
}

// The double knows nothing of tokens: the prompt names none.
PinQuestions platform_pin_questions() { return {}; }

// Nor of what is behind its failures and certificates.
FailureFacts platform_last_failure() { return {}; }
// Every PIN the run sets is handed on.
bool platform_pin_presented() { return true; }
bool platform_certificate_facts(PCCERT_CONTEXT, CertificateFacts&) { return false; }
void platform_read_facts_ahead(HCERTSTORE) {}
int platform_signature_verifies(PCCERT_CONTEXT, const BYTE*, DWORD, const BYTE*, DWORD) { return -1; }
StoreFacts platform_store_facts() {
    run_out_of_memory("facts");
    return {};
}
