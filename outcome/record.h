// What the run tested and how each step ended. The stages note it as they
// go; when the run ends (run_end.h), the verdict on standard error
// (verdict.cpp) and, with --json, the JSON report on standard output are
// written from it. The
// report on standard output never depends on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/facts.h"
#include "platform/platform.h"
#include "platform/shared/pin.h"

// The steps of a run, in their order.
enum class Step {
    open_store,
    first_certificate,  // the store holds a certificate to test
    acquire_key,
    present_pin,
    create_hash,
    hash_data,
    sign_hash,
    release,
    close_store,
};
// The step's name in the JSON report ("open_store", ...).
const char* step_name(Step step);

struct StepOutcome {
    Step step;
    bool ok = true;
    DWORD error = 0;     // GetLastError() right after the failure
    FailureFacts facts;  // what the platform said of the failure
};

// A certificate as the listing (or the first certificate's report) saw it.
struct CertificateEntry {
    PCCERT_CONTEXT certificate = nullptr;
    // Its encoding's size and digest (FNV-1a), kept: a context the
    // enumeration handed back may be freed, and its address given to
    // another certificate.
    DWORD encoded_size = 0;
    std::uint64_t encoded_digest = 0;
    std::u16string name;
    DWORD size = 0;
    bool has_key_prov_info = false;
    DWORD key_prov_error = 0;  // why the key-provider read failed
    std::u16string container;
    std::u16string provider;
    DWORD provider_type = 0;
    DWORD key_spec = 0;
    // Its facts, held only once read (with --json, --list or --metrics for
    // each, else when tested): a store of thousands holds none for the rest.
    std::shared_ptr<const CertificateFacts> read_facts;
    bool facts_known = false;
    bool facts_read = false;  // asked of the platform
    // What was read, or no facts at all.
    const CertificateFacts& facts() const;
};

// What tells two certificates of the record apart: the digest and size of
// the encoding, and, where a context lives as long as the store, its address.
struct EntryKey {
    std::uint64_t digest = 0;
    DWORD size = 0;
    PCCERT_CONTEXT certificate = nullptr;  // null where the encoding alone decides
    bool operator==(const EntryKey& other) const {
        return digest == other.digest && size == other.size && certificate == other.certificate;
    }
};
struct EntryKeyHash {
    std::size_t operator()(const EntryKey& key) const {
        // The address mixed in: copies of one certificate share the digest.
        auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.certificate));
        return static_cast<std::size_t>(key.digest ^ (address * 0x9E3779B97F4A7C15ull) ^ key.size);
    }
};

// One certificate's test signature.
struct CertificateTest {
    std::size_t entry = 0;  // index into RunRecord::certificates
    std::vector<StepOutcome> steps;
    bool pin_step_ran = false;    // the PIN parameter was set on the provider
    bool pin_presented = false;   // and the platform handed it to the token
    NoPin no_pin = NoPin::given;  // why the PIN step presented nothing, when it did not
    // As the platform handed it back (least significant byte first).
    std::vector<BYTE> signature;
    bool signed_and_verified = false;  // the sign step succeeded: the platform checks the signature
    // platform_signature_verifies() of the signature: 1, 0, or -1 when the
    // platform cannot tell.
    int signature_check = -1;
    // From its start (begin_test) to its last step noted: the key's
    // opening, the PIN, the hash and the signature.
    std::chrono::steady_clock::time_point began{};
    double seconds = 0;
    const StepOutcome* failure() const;  // the first failed step, or null
};

struct RunRecord {
    // --list: the listing alone, every certificate's health read, nothing
    // signed.
    bool list_only = false;
    bool store_opened = false;
    DWORD store_error = 0;
    bool store_empty = false;  // it opened, and holds no certificate to test
    std::vector<CertificateEntry> certificates;
    // The certificates' indices by what tells them apart (record.cpp): a
    // store of thousands is noted without a walk through all of them for
    // each one, copies of one certificate too.
    std::unordered_map<EntryKey, std::size_t, EntryKeyHash> by_key;
    std::vector<CertificateTest> tests;
    // Every listed certificate's facts, not only the tested ones' (the JSON
    // report gives them all).
    bool facts_of_every_certificate = false;
    bool store_closed = false;
    bool store_close_noted = false;  // the run came to the close
    DWORD store_close_error = 0;
    int status = 0;
    // A run that could not finish (platform/shared/unfinished.h): why, by
    // its reason and in words.
    bool complete = true;
    Reason unfinished_reason = Reason::unfinished;
    std::string unfinished_words;
};

// The one record of this process.
RunRecord& run_record();

// Notes a certificate the listing reported (record: its key-provider
// information, or null with the read's error). Returns its index.
std::size_t note_certificate(PCCERT_CONTEXT certificate, const WCHAR* name, const CRYPT_KEY_PROV_INFO* record,
                             DWORD key_prov_error);
// Starts the test of a certificate noted before (by its context), with its facts.
CertificateTest& begin_test(PCCERT_CONTEXT certificate);
// The step's outcome for the current test (or the run's, for the store's
// steps): a failure reads GetLastError() and the platform's facts at once.
void note_step(Step step, bool ok);
// The signature the platform handed back for the message signed.
void note_signature(const BYTE* signature, DWORD length, const BYTE* message, DWORD message_length);
// The PIN step presented nothing, for this reason.
void note_no_pin(NoPin why);
