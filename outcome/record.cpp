#include "outcome/record.h"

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

}  // namespace

std::size_t note_certificate(PCCERT_CONTEXT certificate, const WCHAR* name, const CRYPT_KEY_PROV_INFO* record,
                             DWORD key_prov_error) {
    RunRecord& run = run_record();
    CertificateEntry* entry = nullptr;
    std::size_t index = 0;
    for (; index < run.certificates.size(); ++index) {
        if (run.certificates[index].certificate == certificate) {
            entry = &run.certificates[index];
            break;
        }
    }
    if (entry == nullptr) {
        run.certificates.emplace_back();
        entry = &run.certificates.back();
        entry->certificate = certificate;
        // The report goes on to print the last error of the read before.
        DWORD error = GetLastError();
        entry->facts_known = platform_certificate_facts(certificate, entry->facts);
        SetLastError(error);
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
    test.entry = run.certificates.size();
    for (std::size_t i = 0; i < run.certificates.size(); ++i) {
        if (run.certificates[i].certificate == certificate) test.entry = i;
    }
    if (test.entry == run.certificates.size()) test.entry = note_certificate(certificate, nullptr, nullptr, 0);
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

void note_signature(const BYTE* signature, DWORD length) {
    RunRecord& run = run_record();
    if (run.tests.empty()) return;
    run.tests.back().signature.assign(signature, signature + length);
}

void end_run(int status) {
    RunRecord& run = run_record();
    run.status = status;
    // The report first: the verdict comes after everything it sums up.
    flush_report();
    write_verdict(run);
    exit_run(status);
}
