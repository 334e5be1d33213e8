#include "signing/sign_test_message.h"

#include <cstdlib>

#include "dump/dump.h"
#include "outcome/record.h"
#include "platform/shared/console.h"

namespace {

void print_error_num() { print_narrow("\nerror num %d\n", static_cast<int>(GetLastError())); }

void print_reference_codes() {
    print_narrow("\nERROR_MORE_DATA = %d", static_cast<int>(ERROR_MORE_DATA));
    print_narrow("\nERROR_INVALID_HANDLE = %d", static_cast<int>(ERROR_INVALID_HANDLE));
    print_narrow("\nERROR_INVALID_PARAMETER = %d", static_cast<int>(ERROR_INVALID_PARAMETER));
    print_narrow("\nNTE_NO_MEMORY = %d", static_cast<int>(NTE_NO_MEMORY));
    print_narrow("\nNTE_BAD_ALGID = %d", static_cast<int>(NTE_BAD_ALGID));
    print_narrow("\nNTE_BAD_FLAGS = %d", static_cast<int>(NTE_BAD_FLAGS));
    print_narrow("\nNTE_BAD_UID = %d", static_cast<int>(NTE_BAD_UID));
    print_narrow("\nNTE_BAD_HASH = %d", static_cast<int>(NTE_BAD_HASH));
    print_narrow("\nNTE_NO_KEY = %d", static_cast<int>(NTE_NO_KEY));
    print_narrow("\nNTE_BAD_KEYSET = %d", static_cast<int>(NTE_BAD_KEYSET));
}

// The PIN step, by the key spec that chooses its parameter. A spec that
// chooses none presents nothing, and nothing is asked for.
void present_pin(HCRYPTPROV provider, DWORD key_spec, PinSource& pin) {
    if (key_spec != AT_SIGNATURE && key_spec != AT_KEYEXCHANGE) return;
    if (!pin.use_pin(provider)) {
        note_no_pin(pin.no_pin());
        return;
    }
    DWORD parameter = 0;
    if (key_spec == AT_SIGNATURE) {
        print_narrow("with CryptSetProvParam PP_SIGNATURE_PIN...\n");
        parameter = PP_SIGNATURE_PIN;
    } else {
        print_narrow("with CryptSetProvParam PP_KEYEXCHANGE_PIN...\n");
        parameter = PP_KEYEXCHANGE_PIN;
    }
    BOOL presented = CryptSetProvParam(provider, parameter, reinterpret_cast<const BYTE*>(pin.pin().c_str()), 0);
    note_step(Step::present_pin, presented);
    pin.note_outcome(presented != FALSE);
    pin.forget_pin();
    if (!presented) {
        print_narrow("error with CryptSetProvParam...");
        print_narrow("Last error : %d", static_cast<int>(GetLastError()));
    }
}

// SHA-1 of the test message, on the provider; false after a failure, whose
// lines are printed.
bool hash_test_message(HCRYPTPROV provider, HCRYPTHASH& hash) {
    print_narrow("with createhash...\n");
    BOOL created = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash);
    note_step(Step::create_hash, created);
    if (!created) {
        print_narrow("error with creating hash\n");
        print_error_num();
        return false;
    }
    print_narrow("with CryptHashData...\n");
    BOOL hashed = CryptHashData(hash, TEST_MESSAGE, sizeof TEST_MESSAGE, 0);
    note_step(Step::hash_data, hashed);
    if (!hashed) {
        print_narrow("error with hashData");
        print_error_num();
        return false;
    }
    return true;
}

// The signature's head lines and its dump, in the order the platform
// handed it back, reversed; false when the reversed copy has no memory.
bool print_signature(const BYTE* signature, DWORD signature_length) {
    print_signature_head(signature, static_cast<std::int32_t>(signature_length));
    // One certificate's at a time: the last one is held to the end.
    static unsigned char* reversed = nullptr;
    std::free(reversed);
    reversed = static_cast<unsigned char*>(std::malloc(signature_length > 0 ? signature_length : 1));
    if (reversed == nullptr) {
        print_narrow("error with allocating the reversed signature\n");
        return false;
    }
    copy_reversed(reversed, signature, static_cast<std::int32_t>(signature_length));
    dump_hex(reversed, static_cast<std::int32_t>(signature_length));
    return true;
}

}  // namespace

bool sign_test_message(const FirstCertificate& first, PinSource& pin) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD key_spec = 0;
    BOOL caller_must_release = FALSE;
    print_narrow("with cryptacquirecertificate...\n");
    BOOL acquired = CryptAcquireCertificatePrivateKey(first.certificate, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &provider,
                                                      &key_spec, &caller_must_release);
    note_step(Step::acquire_key, acquired);
    if (!acquired) {
        print_narrow("error with cryptacquirecertificate...");
        return false;
    }

    // Without a first record the acquired key's own spec picks the parameter.
    present_pin(provider, first.record != nullptr ? first.record->dwKeySpec : key_spec, pin);
    static HCRYPTHASH hash = 0;
    if (!hash_test_message(provider, hash)) return false;

    // Zeroed so that a signature shorter than two bytes shows zeros, not stray memory.
    static BYTE signature[SIGNATURE_CAPACITY] = {};
    DWORD signature_length = SIGNATURE_CAPACITY;
    print_narrow("with CryptSignHash...\n");
    BOOL signed_hash = CryptSignHashA(hash, key_spec, nullptr, 0, signature, &signature_length);
    note_step(Step::sign_hash, signed_hash);
    if (!signed_hash) {
        print_narrow("error while signing hash");
        print_error_num();
        print_reference_codes();
        return false;
    }
    note_signature(signature, signature_length, TEST_MESSAGE, sizeof TEST_MESSAGE);
    if (!print_signature(signature, signature_length)) return false;

    if (caller_must_release) {
        BOOL released = CryptReleaseContext(provider, 0);
        note_step(Step::release, released);
        if (released) {
            print_narrow("no releasecontext needed");
        } else {
            print_narrow("error with releasecontext");
            print_error_num();
        }
    }
    return true;
}
