// The store's reader of a token (search, attribute reads, certificates and
// key facts) through a module whose every answer comes from the input: an
// in-process fake function list, no file, no real module.
//
// The input is a tape the fake reads its answers from, a byte or a few at a
// time, in call order; once it runs out, searches end and attributes are
// absent, so every run ends. The fake never writes past a buffer it is
// given, but the lengths and counts it answers are whatever the tape says:
// larger than the buffer, huge, repeated handles, counts past the room.
//
//   C_OpenSession, C_FindObjectsInit: 1 byte; 0x00 fails the call.
//   C_FindObjects: 1 byte: top two bits 00 -> that many (low 6 bits, at most
//     the room) handles follow, 1 byte each; 01 -> 0, the end; 10 -> the room
//     filled (handles from the tape) and a count past it by the low bits;
//     11 -> the call fails.
//   C_GetAttributeValue: 1 byte for the call's result (below 0xC0: by the
//     entries; else an error), then 1 byte an entry: its low 3 bits
//       0 absent, 1 a number (1 byte follows), 2 a flag (1 byte), 3 bytes
//       (length: 2 bytes, content from the tape), 4 too small for any
//       buffer (2-byte real length), 5 a length past the buffer (2 bytes
//       added), 6 a huge length (2^40, 2^32 - 1 or 2^63), 7 sensitive.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "checks.h"
#include "platform/linux/pkcs11/limits.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/token_reader.h"
#include "platform/linux/record/key_prov_record.h"

namespace {

struct Tape {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    bool empty() const { return at >= size; }
    std::uint8_t byte(std::uint8_t fallback = 0) { return empty() ? fallback : data[at++]; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
};

Tape tape;

CK_RV open_session(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    if (tape.byte(1) == 0) return CKR_GENERAL_ERROR;
    *session = 7;
    return CKR_OK;
}

CK_RV close_session(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV find_init(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) { return tape.byte(1) == 0 ? CKR_DEVICE_ERROR : CKR_OK; }

CK_RV find(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* handles, CK_ULONG room, CK_ULONG* count) {
    if (tape.empty()) {
        *count = 0;
        return CKR_OK;
    }
    std::uint8_t b = tape.byte();
    CK_ULONG n = b & 0x3F;
    switch (b >> 6) {
    case 0:
        n = std::min(n, room);
        for (CK_ULONG i = 0; i < n; ++i) handles[i] = tape.byte();
        *count = n;
        return CKR_OK;
    case 1: *count = 0; return CKR_OK;
    case 2:
        for (CK_ULONG i = 0; i < room; ++i) handles[i] = tape.byte();
        *count = room + n + 1;
        return CKR_OK;
    default: return CKR_FUNCTION_FAILED;
    }
}

CK_RV find_final(CK_SESSION_HANDLE) { return CKR_OK; }

// Writes what fits, says what the tape says.
void answer(CK_ATTRIBUTE& entry, const void* value, CK_ULONG length, CK_RV& rv) {
    if (entry.pValue != nullptr) {
        if (entry.ulValueLen < length) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
            return;
        }
        std::memcpy(entry.pValue, value, length);
    }
    entry.ulValueLen = length;
}

// An answer the rules allow: no value, a number, a flag, bytes of the tape.
void give_value(CK_ATTRIBUTE& entry, std::uint8_t kind, CK_RV& rv) {
    static std::uint8_t content[1u << 16];
    switch (kind & 7) {
    case 0:
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        break;
    case 1: {
        CK_ULONG number = tape.byte();
        answer(entry, &number, sizeof number, rv);
        break;
    }
    case 2: {
        CK_BBOOL flag = tape.byte() & 1;
        answer(entry, &flag, sizeof flag, rv);
        break;
    }
    default: {
        CK_ULONG length = tape.word();
        for (CK_ULONG k = 0; k < length; ++k) content[k] = tape.byte(static_cast<std::uint8_t>(k));
        answer(entry, content, length, rv);
        break;
    }
    }
}

// A length that breaks the rules: a size, then a buffer too small; past the
// buffer given; a size no value has; a value withheld.
void give_bad_length(CK_ATTRIBUTE& entry, std::uint8_t kind, CK_RV& rv) {
    switch (kind & 7) {
    case 4: {
        CK_ULONG length = tape.word();
        if (entry.pValue == nullptr) {
            entry.ulValueLen = length;
        } else {
            entry.ulValueLen = kind & 0x80 ? length : CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        }
        break;
    }
    case 5: {
        CK_ULONG given = entry.ulValueLen;
        if (entry.pValue != nullptr) std::memset(entry.pValue, 0x30, given);
        entry.ulValueLen = given + 1 + tape.word();
        break;
    }
    case 6: {
        static const CK_ULONG huge[] = {1ull << 40, 0xFFFFFFFFul, 1ull << 63, 0xFFFFFFFFFFFFFFFEull};
        entry.ulValueLen = huge[(kind >> 3) & 3];
        if (entry.pValue != nullptr) rv = CKR_BUFFER_TOO_SMALL;
        break;
    }
    default:
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
        break;
    }
}

CK_RV get_attributes(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* entries, CK_ULONG count) {
    if (tape.empty()) {
        for (CK_ULONG i = 0; i < count; ++i) entries[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    std::uint8_t result = tape.byte();
    if (result >= 0xC0) {
        static const CK_RV errors[] = {CKR_GENERAL_ERROR, CKR_DEVICE_ERROR, CKR_ATTRIBUTE_TYPE_INVALID,
                                       CKR_ATTRIBUTE_SENSITIVE};
        // Entries left as the caller gave them, or all unavailable.
        if (result & 0x10) {
            for (CK_ULONG i = 0; i < count; ++i) entries[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        }
        return errors[result & 3];
    }
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::uint8_t kind = tape.byte();
        if ((kind & 7) < 4) {
            give_value(entries[i], kind, rv);
        } else {
            give_bad_length(entries[i], kind, rv);
        }
    }
    // The result byte may also pick a result other than the entries'.
    if (result >= 0x80) rv = result & 1 ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    return rv;
}

CK_FUNCTION_LIST fake_module() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_OpenSession = open_session;
    list.C_CloseSession = close_session;
    list.C_FindObjectsInit = find_init;
    list.C_FindObjects = find;
    list.C_FindObjectsFinal = find_final;
    list.C_GetAttributeValue = get_attributes;
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tape = {data, size, 0};
    static CK_FUNCTION_LIST functions = fake_module();
    platform::Store store;
    auto module = std::make_unique<platform::Module>();
    module->functions = &functions;
    module->file_name = "fuzz.so";
    module->initialized = true;
    auto token = std::make_unique<platform::Token>();
    token->module = module.get();
    token->label = "fuzz";
    // The first byte picks whether public keys stand for hidden private ones.
    token->flags = tape.byte() & 1 ? CKF_LOGIN_REQUIRED : 0;
    // No SIGNPROBE_TOKEN: the whole token is read.
    static const platform::TokenChoice every_token;
    platform::read_token(store, *token, every_token);

    std::size_t total = 0;
    for (const auto& certificate : store.certificates) {
        FUZZ_CHECK(certificate->value.size() <= platform::limits::ATTRIBUTE_BYTES);
        FUZZ_CHECK(certificate->context.cbCertEncoded == certificate->value.size());
        FUZZ_CHECK(certificate->token == token.get());
        total += certificate->value.size();
        // The record of each, as the listing lays it out.
        unsigned char record[500];
        DWORD record_size = sizeof record;
        platform::layout_key_prov_info(platform::key_prov_source(*certificate), record, &record_size);
    }
    FUZZ_CHECK(total <= platform::limits::TOKEN_CERTIFICATE_BYTES);
    return 0;
}
