#include "outcome/record.h"

#include "outcome/json_report.h"
#include "outcome/verdict.h"
#include "platform/shared/console.h"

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

bool same_encoding(const CertificateEntry& entry, PCCERT_CONTEXT certificate, std::uint64_t digest) {
    return entry.encoded_size == certificate->cbCertEncoded && entry.encoded_digest == digest;
}

// The entry of this certificate, or the count when it has none. Windows'
// store keeps a certificate once (by its hash) and hands out a context of
// its own on each walk, whose address a freed one may have had: there the
// encoding decides. The PKCS#11 platform's contexts live as long as the
// store, and the same certificate on two tokens is two: there the address.
std::size_t entry_of(const RunRecord& run, PCCERT_CONTEXT certificate) {
    std::uint64_t digest = digest_of(certificate);
    std::size_t found = run.certificates.size();
    auto [first, last] = run.by_digest.equal_range(digest);
    for (auto at = first; at != last; ++at) {
        std::size_t i = at->second;
        if (i >= found || !same_encoding(run.certificates[i], certificate, digest)) continue;
#ifndef _WIN32
        if (run.certificates[i].certificate != certificate) continue;
#endif
        found = i;  // the first noted, whatever order the map keeps
    }
    return found;
}

void read_facts(CertificateEntry& entry, PCCERT_CONTEXT certificate) {
    if (entry.facts_read) return;
    entry.facts_read = true;
    // The report goes on to print the last error of the read before.
    DWORD error = GetLastError();
    entry.facts_known = platform_certificate_facts(certificate, entry.facts);
    SetLastError(error);
}

}  // namespace

std::size_t note_certificate(PCCERT_CONTEXT certificate, const WCHAR* name, const CRYPT_KEY_PROV_INFO* record,
                             DWORD key_prov_error) {
    RunRecord& run = run_record();
    CertificateEntry* entry = nullptr;
    std::size_t index = entry_of(run, certificate);
    if (index < run.certificates.size()) {
        entry = &run.certificates[index];
        entry->certificate = certificate;  // the live context of this walk
    }
    if (entry == nullptr) {
        run.certificates.emplace_back();
        entry = &run.certificates.back();
        entry->certificate = certificate;
        entry->encoded_size = certificate->cbCertEncoded;
        entry->encoded_digest = digest_of(certificate);
        index = run.certificates.size() - 1;
        run.by_digest.emplace(entry->encoded_digest, index);
        // Every certificate's facts for the JSON report; otherwise only the
        // tested ones' (begin_test): parsing each of thousands costs more
        // than the listing itself.
        if (json_report_enabled()) read_facts(*entry, certificate);
    }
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

CertificateTest& begin_test(PCCERT_CONTEXT certificate) {
    RunRecord& run = run_record();
    CertificateTest test;
    test.entry = entry_of(run, certificate);
    if (test.entry == run.certificates.size()) test.entry = note_certificate(certificate, nullptr, nullptr, 0);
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
    case Step::first_certificate:
        run.store_empty = !ok;
        return;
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
    if (step == Step::present_pin) test.pin_presented = true;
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

void answer_unfinished_run(unfinished::Reason reason, const std::string& words) {
    RunRecord& run = run_record();
    if (reason == unfinished::Reason::out_of_memory) {
        std::vector<CertificateEntry>().swap(run.certificates);
        std::unordered_multimap<std::uint64_t, std::size_t>().swap(run.by_digest);
        std::vector<CertificateTest>().swap(run.tests);
    }
    run.status = 1;
    run.complete = false;
    run.unfinished_reason = unfinished::reason_name(reason);
    run.unfinished_words = words;
    flush_report();
    write_verdict(run);
    if (json_report_enabled()) write_json_report(run);
}

void answer_unfinished_run_smallest(unfinished::Reason reason) {
    if (json_report_enabled()) write_smallest_json_report(run_record(), unfinished::reason_name(reason));
}

void end_run(int status) {
    unfinished::doing("writing the run's answer");
    RunRecord& run = run_record();
    run.status = status;
    // The report first: the verdict comes after everything it sums up.
    flush_report();
    write_verdict(run);
    if (json_report_enabled()) write_json_report(run);
    exit_run(status);
}
