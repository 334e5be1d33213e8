// The floor of each of signprobe's modes for bench/run and bench/calls: the
// fewest PKCS#11 calls that do a mode's job on a SoftHSM2 token, with no
// report, no parse of a certificate and no check of a signature. What a mode
// costs above it is signprobe's own work.
//
//   bench_floor <module> <pin> sign             every certificate read, the login, the first
//                                               certificate's key found by its id and signed with
//   bench_floor <module> <pin> chosen <id hex>  the certificate of that id read (a search by class
//                                               and id), the login, its key found and signed with
//   bench_floor <module> <pin> all              every certificate read, the login, one search for
//                                               the private keys and each one's id read, then each
//                                               certificate with a key signed with
//
// The token is the first slot's with a token. Signatures are SHA1-RSA-PKCS
// of "abc" (CKM_SHA1_RSA_PKCS); the count signed goes to standard output.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST* f = nullptr;

void check(CK_RV rv, const char* what) {
    if (rv == CKR_OK) return;
    std::fprintf(stderr, "bench_floor: %s: 0x%lx\n", what, static_cast<unsigned long>(rv));
    std::exit(1);
}

std::vector<CK_OBJECT_HANDLE> search(CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count) {
    check(f->C_FindObjectsInit(session, match, count), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[1024];
    for (;;) {
        CK_ULONG got = 0;
        check(f->C_FindObjects(session, batch, 1024, &got), "C_FindObjects");
        if (got == 0) break;
        found.insert(found.end(), batch, batch + got);
    }
    check(f->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    return found;
}

// A certificate's or a key's id (and a certificate's value), in one call.
struct Object {
    CK_OBJECT_CLASS object_class = 0;
    std::string id;
    std::vector<unsigned char> value;
};

Object read_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, bool with_value) {
    Object out;
    unsigned char id[256];
    out.value.resize(with_value ? 16384 : 0);
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &out.object_class, sizeof out.object_class},
                                 {CKA_ID, id, sizeof id},
                                 {CKA_VALUE, out.value.data(), static_cast<CK_ULONG>(out.value.size())}};
    CK_RV rv = f->C_GetAttributeValue(session, handle, attributes, with_value ? 3 : 2);
    // A key has no CKA_VALUE: the rest of the answer stands.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) check(rv, "C_GetAttributeValue");
    if (attributes[1].ulValueLen != CK_UNAVAILABLE_INFORMATION)
        out.id.assign(reinterpret_cast<char*>(id), attributes[1].ulValueLen);
    if (with_value)
        out.value.resize(attributes[2].ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attributes[2].ulValueLen);
    return out;
}

void sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    check(f->C_SignInit(session, &mechanism, key), "C_SignInit");
    unsigned char message[] = {'a', 'b', 'c'};
    unsigned char signature[1024];
    CK_ULONG length = sizeof signature;
    check(f->C_Sign(session, message, sizeof message, signature, &length), "C_Sign");
}

CK_OBJECT_HANDLE private_key(CK_SESSION_HANDLE session, const std::string& id) {
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &key_class, sizeof key_class},
                            {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    std::vector<CK_OBJECT_HANDLE> found = search(session, match, 2);
    if (found.empty()) {
        std::fprintf(stderr, "bench_floor: no private key of that id\n");
        std::exit(1);
    }
    return found.front();
}

// Every object read, as the listing before the login reads it; the
// certificates' ids, in the token's order.
std::vector<std::string> list_certificates(CK_SESSION_HANDLE session) {
    std::vector<std::string> ids;
    for (CK_OBJECT_HANDLE handle : search(session, nullptr, 0)) {
        Object object = read_object(session, handle, true);
        if (object.object_class == CKO_CERTIFICATE) ids.push_back(object.id);
    }
    return ids;
}

std::string from_hex(const char* hex) {
    std::string out;
    for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        out.push_back(static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_floor <module> <pin> sign|chosen <id hex>|all\n");
        return 2;
    }
    std::string mode = argv[3];
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "bench_floor: %s\n", dlerror());
        return 1;
    }
    auto get_list = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(library, "C_GetFunctionList"));
    if (get_list == nullptr) return 1;
    check(get_list(&f), "C_GetFunctionList");
    check(f->C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slots[64];
    CK_ULONG slot_count = 64;
    check(f->C_GetSlotList(CK_TRUE, slots, &slot_count), "C_GetSlotList");
    if (slot_count == 0) return 1;
    CK_SESSION_HANDLE session = 0;
    check(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    auto login = [&] {
        check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(argv[2]),
                         static_cast<CK_ULONG>(std::strlen(argv[2]))),
              "C_Login");
    };
    std::size_t signed_count = 0;
    if (mode == "sign") {
        std::vector<std::string> ids = list_certificates(session);
        if (ids.empty()) return 1;
        login();
        sign(session, private_key(session, ids.front()));
        signed_count = 1;
    } else if (mode == "chosen" && argc == 5) {
        std::string id = from_hex(argv[4]);
        CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &certificate_class, sizeof certificate_class},
                                {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
        std::vector<CK_OBJECT_HANDLE> found = search(session, match, 2);
        if (found.empty()) return 1;
        read_object(session, found.front(), true);
        login();
        sign(session, private_key(session, id));
        signed_count = 1;
    } else if (mode == "all") {
        std::vector<std::string> ids = list_certificates(session);
        login();
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &key_class, sizeof key_class}};
        std::map<std::string, CK_OBJECT_HANDLE> keys;
        for (CK_OBJECT_HANDLE handle : search(session, match, 1)) {
            keys.emplace(read_object(session, handle, false).id, handle);
        }
        for (const std::string& id : ids) {
            auto key = keys.find(id);
            if (key == keys.end()) continue;
            sign(session, key->second);
            ++signed_count;
        }
    } else {
        std::fprintf(stderr, "bench_floor: unknown mode %s\n", mode.c_str());
        return 2;
    }
    check(f->C_CloseSession(session), "C_CloseSession");
    check(f->C_Finalize(nullptr), "C_Finalize");
    std::printf("%zu signed\n", signed_count);
    return 0;
}
