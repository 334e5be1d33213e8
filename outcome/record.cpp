#include "outcome/record.h"

const char* step_name(Step step) {
    switch (step) {
    case Step::open_store: return "open_store";
    case Step::first_certificate: return "first_certificate";
    case Step::acquire_key: return "acquire_key";
    case Step::present_pin: return "present_pin";
    case Step::create_hash: return "create_hash";
    case Step::hash_data: return "hash_data";
    case Step::sign_hash: return "sign_hash";
    case Step::release: return "release";
    case Step::close_store: return "close_store";
    }
    return "unknown";
}

const CertificateFacts& CertificateEntry::facts() const {
    // Never destroyed: read while the process ends, as the record is.
    static const auto* none = new CertificateFacts;
    return read_facts != nullptr ? *read_facts : *none;
}

const StepOutcome* CertificateTest::failure() const {
    for (const auto& step : steps) {
        if (!step.ok) return &step;
    }
    return nullptr;
}

RunRecord& run_record() {
    // Never destroyed: exit paths read it while the process ends.
    static auto* record = new RunRecord;
    return *record;
}

namespace {

std::u16string wide_text(const WCHAR* text) {
    std::u16string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

// Tells certificates apart without a copy of each: a store of thousands
// would hold them twice.
std::uint64_t digest_of(PCCERT_CONTEXT certificate) {
    std::uint64_t hash = 14695981039346656037ull;
    for (DWORD i = 0; i < certificate->cbCertEncoded; ++i) {
        hash ^= certificate->pbCertEncoded[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// The entry of this certificate, or the count when it has none. Windows'
// store keeps a certificate once (by its hash) and hands out a context of
// its own on each walk, whose address a freed one may have had: there the
// encoding decides. The PKCS#11 platform's contexts live as long as the
// store, and the same certificate on two tokens is two: there the address
// too, so that copies of one certificate are told apart in one look-up.
EntryKey key_of(PCCERT_CONTEXT certificate, std::uint64_t digest) {
    EntryKey key{digest, certificate->cbCertEncoded, nullptr};
#ifndef _WIN32
    key.certificate = certificate;
#endif
    return key;
}

std::size_t entry_of(const RunRecord& run, const EntryKey& key) {
    auto found = run.by_key.find(key);
    return found != run.by_key.end() ? found->second : run.certificates.size();
}

void read_facts(CertificateEntry& entry, PCCERT_CONTEXT certificate) {
    if (entry.facts_read) return;
    entry.facts_read = true;
    // The report goes on to print the last error of the read before.
    DWORD error = GetLastError();
    auto facts = std::make_shared<CertificateFacts>();
    entry.facts_known = platform_certificate_facts(certificate, *facts);
    entry.read_facts = std::move(facts);
    SetLastError(error);
}

// note_certificate with the certificate's key worked out: begin_test has it already.
std::size_t note_keyed(RunRecord& run, const EntryKey& key, PCCERT_CONTEXT certificate, const WCHAR* name,
                       const CRYPT_KEY_PROV_INFO* record, DWORD key_prov_error) {
    std::size_t index = entry_of(run, key);
    if (index == run.certificates.size()) {
        run.certificates.emplace_back();
        CertificateEntry& added = run.certificates.back();
        added.encoded_size = key.size;
        added.encoded_digest = key.digest;
        run.by_key.emplace(key, index);
        // Every certificate's facts for the JSON report, the metrics and
        // --list's health lines; otherwise only the tested ones'
        // (begin_test): parsing each of thousands costs more than the
        // listing itself.
        if (run.facts_of_every_certificate) read_facts(added, certificate);
    }
    CertificateEntry* entry = &run.certificates[index];
    entry->certificate = certificate;  // the live context of this walk
    entry->name = wide_text(name);
    entry->size = certificate->cbCertEncoded;
    entry->has_key_prov_info = record != nullptr;
    entry->key_prov_error = record != nullptr ? 0 : key_prov_error;
    if (record != nullptr) {
        entry->container = wide_text(record->pwszContainerName);
        entry->provider = wide_text(record->pwszProvName);
        entry->provider_type = record->dwProvType;
        entry->key_spec = record->dwKeySpec;
    }
    return index;
}

}  // namespace

std::size_t note_certificate(PCCERT_CONTEXT certificate, const WCHAR* name, const CRYPT_KEY_PROV_INFO* record,
                             DWORD key_prov_error) {
    RunRecord& run = run_record();
    return note_keyed(run, key_of(certificate, digest_of(certificate)), certificate, name, record, key_prov_error);
}

CertificateTest& begin_test(PCCERT_CONTEXT certificate) {
    RunRecord& run = run_record();
    EntryKey key = key_of(certificate, digest_of(certificate));
    CertificateTest test;
    test.began = std::chrono::steady_clock::now();
    test.entry = entry_of(run, key);
    if (test.entry == run.certificates.size()) test.entry = note_keyed(run, key, certificate, nullptr, nullptr, 0);
    read_facts(run.certificates[test.entry], certificate);
    run.tests.push_back(std::move(test));
    return run.tests.back();
}

void note_step(Step step, bool ok) {
    StepOutcome outcome{step, ok, 0, {}};
    if (!ok) {
        outcome.error = GetLastError();
        outcome.facts = platform_last_failure();
        // What the platform says of a failure must not change what the
        // report then prints with GetLastError.
        SetLastError(outcome.error);
    }
    RunRecord& run = run_record();
    switch (step) {
    case Step::open_store:
        run.store_opened = ok;
        run.store_error = outcome.error;
        return;
    case Step::first_certificate: run.store_empty = !ok; return;
    case Step::close_store:
        run.store_closed = ok;
        run.store_close_noted = true;
        run.store_close_error = outcome.error;
        if (!ok) run.store_error = outcome.error;
        return;
    default: break;
    }
    if (run.tests.empty()) return;
    CertificateTest& test = run.tests.back();
    test.steps.push_back(outcome);
    test.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - test.began).count();
    if (step == Step::present_pin) {
        test.pin_step_ran = true;
        DWORD error = GetLastError();
        test.pin_presented = platform_pin_presented();
        SetLastError(error);
    }
    if (step == Step::sign_hash) test.signed_and_verified = ok;
}

void note_signature(const BYTE* signature, DWORD length, const BYTE* message, DWORD message_length) {
    RunRecord& run = run_record();
    if (run.tests.empty()) return;
    CertificateTest& test = run.tests.back();
    test.signature.assign(signature, signature + length);
    // Checked now, while the stage holds the certificate: a context of an
    // earlier walk of the system's store may be gone by the run's end.
    DWORD error = GetLastError();
    test.signature_check = platform_signature_verifies(run.certificates[test.entry].certificate, message,
                                                       message_length, signature, length);
    SetLastError(error);
}

void note_no_pin(NoPin why) {
    RunRecord& run = run_record();
    if (!run.tests.empty()) run.tests.back().no_pin = why;
}
