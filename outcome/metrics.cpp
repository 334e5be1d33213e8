#include "outcome/metrics.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "platform/shared/console.h"
#include "platform/shared/error_output.h"
#include "platform/shared/file_output.h"
#include "platform/shared/text/printable.h"

namespace {

bool enabled = false;
std::string file_path;
std::chrono::steady_clock::time_point started;

// A label value's bound, in bytes of UTF-8 before escaping: a token's text
// may be a megabyte, and each value is stored with every sample.
constexpr std::size_t LABEL_BYTES = 512;
constexpr const char* CUT_MARK = "\xE2\x80\xA6";  // U+2026, where a value was cut

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The value made printable as every other output makes it, cut to the bound
// between code points, then escaped as the format asks: backslash, double
// quote and line feed.
std::string label_value(const std::string& raw) {
    std::string value = text::printable_utf8(raw);
    if (value.size() > LABEL_BYTES) {
        std::size_t cut = LABEL_BYTES - std::char_traits<char>::length(CUT_MARK);
        while (cut > 0 && continuation_byte(value[cut])) --cut;
        value.resize(cut);
        value += CUT_MARK;
    }
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

std::string label_text(const Labels& labels) {
    if (labels.empty()) return {};
    std::string out = "{";
    for (const auto& [name, value] : labels) {
        if (out.size() > 1) out += ",";
        out += name;
        out += "=\"";
        out += label_value(value);
        out += "\"";
    }
    return out + "}";
}

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string number(std::int64_t value) { return std::to_string(value); }

// One metric family: its HELP and TYPE, then its series. A family without
// series is not written. Two series of one family with the same labels
// would make the whole file invalid to a scraper: the second is left out
// and counted (the same certificate twice on a token, or values that differ
// only past the bound).
class Family {
public:
    Family(const char* name, const char* type, const char* help) : name_(name), type_(type), help_(help) {}
    void add(const Labels& labels, const std::string& value) {
        std::string text = label_text(labels);
        if (!seen_.insert(text).second) {
            ++repeated_;
            return;
        }
        series_ += name_;
        series_ += text;
        series_ += " ";
        series_ += value;
        series_ += "\n";
    }
    void add(const Labels& labels, bool value) { add(labels, std::string(value ? "1" : "0")); }
    void write(std::string& out, std::size_t& repeated) const {
        repeated += repeated_;
        if (series_.empty()) return;
        out += "# HELP ";
        out += name_;
        out += " ";
        out += help_;
        out += "\n# TYPE ";
        out += name_;
        out += " ";
        out += type_;
        out += "\n";
        out += series_;
    }

private:
    const char* name_;
    const char* type_;
    const char* help_;
    std::string series_;
    std::unordered_set<std::string> seen_;
    std::size_t repeated_ = 0;
};

Labels certificate_labels(const CertificateFacts& f) {
    return {{"module", f.module}, {"token", f.token},        {"token_serial", f.token_serial},
            {"label", f.label},   {"subject", f.subject_dn}, {"issuer", f.issuer_dn},
            {"serial", f.serial}};
}

// Revocation is not checked yet: every certificate says so rather than
// leave the series out, so that an alert on "revoked" has its series and a
// dashboard shows that nothing was asked.
const char* revocation_status(const CertificateFacts& f) {
    switch (f.revocation.status) {
    case CertificateFacts::Revocation::good: return "good";
    case CertificateFacts::Revocation::revoked: return "revoked";
    case CertificateFacts::Revocation::unknown: return "unknown";
    case CertificateFacts::Revocation::not_checked: break;
    }
    return "not_checked";
}

bool key_usage_sign_ok(const CertificateFacts& f) {
    return !f.key_usage_present || f.digital_signature || f.non_repudiation;
}

}  // namespace

void enable_metrics(const std::string& file) {
    enabled = true;
    run_record().facts_of_every_certificate = true;
    file_path = file;
    started = std::chrono::steady_clock::now();
}

bool metrics_enabled() { return enabled; }

std::string metrics_text(const RunRecord& run, const StoreFacts& store, const MetricsTime& time) {
    Family not_after("signprobe_certificate_not_after_timestamp_seconds", "gauge",
                     "End of the certificate's validity, in seconds since 1970 (UTC).");
    Family not_before("signprobe_certificate_not_before_timestamp_seconds", "gauge",
                      "Start of the certificate's validity, in seconds since 1970 (UTC).");
    Family chain_ok("signprobe_certificate_chain_ok", "gauge",
                    "1 when the certificate chains to a trust anchor of this machine, 0 when it does not.");
    Family revocation("signprobe_certificate_revocation_status", "gauge",
                      "1 for the certificate's revocation status (good, revoked, unknown, not_checked), 0 for "
                      "the others.");
    Family usage("signprobe_certificate_key_usage_sign_ok", "gauge",
                 "1 when the certificate's key usage allows signatures (digitalSignature or nonRepudiation, or "
                 "no key usage extension), 0 when it does not.");
    Family signature_ok("signprobe_signature_ok", "gauge",
                        "1 when the test signature was made and verifies with the certificate, 0 when it failed.");
    Family signature_seconds("signprobe_signature_duration_seconds", "gauge",
                             "Time of the test signature, from opening the key through the PIN to the signature.");
    Family pin_locked("signprobe_token_pin_locked", "gauge", "1 when the token's user PIN is locked.");
    Family pin_final_try("signprobe_token_pin_final_try", "gauge", "1 when the next wrong user PIN locks the token.");
    Family pin_count_low("signprobe_token_pin_count_low", "gauge",
                         "1 when the token says a wrong user PIN was entered and few tries are left.");
    Family run_success("signprobe_run_success", "gauge",
                       "1 when signprobe's run succeeded (exit status 0), 0 when it did not.");
    Family run_timestamp("signprobe_run_timestamp_seconds", "gauge",
                         "When signprobe's run ended, in seconds since 1970 (UTC).");
    Family run_seconds("signprobe_run_duration_seconds", "gauge", "How long signprobe's run took.");
    Family certificates("signprobe_certificates", "gauge", "The certificates signprobe found in the store.");

    for (const auto& entry : run.certificates) {
        if (!entry.facts_known) continue;
        const CertificateFacts& f = entry.facts();
        Labels labels = certificate_labels(f);
        if (f.validity_known) {
            not_after.add(labels, number(f.not_after));
            not_before.add(labels, number(f.not_before));
            usage.add(labels, key_usage_sign_ok(f));
        }
        if (f.chain != CertificateFacts::Chain::unknown)
            chain_ok.add(labels, f.chain == CertificateFacts::Chain::trusted);
        const char* status = revocation_status(f);
        for (const char* state : {"good", "revoked", "unknown", "not_checked"}) {
            Labels with_state = labels;
            with_state.emplace_back("status", state);
            revocation.add(with_state, std::string(state) == status);
        }
    }
    for (const auto& test : run.tests) {
        if (test.entry >= run.certificates.size()) continue;
        Labels labels = certificate_labels(run.certificates[test.entry].facts());
        signature_ok.add(labels, test.signed_and_verified && test.signature_check != 0);
        signature_seconds.add(labels, number(test.seconds));
    }
    for (const auto& token : store.tokens) {
        Labels labels = {{"module", token.module}, {"token", token.label}, {"token_serial", token.serial}};
        pin_locked.add(labels, token.pin_locked);
        pin_final_try.add(labels, token.pin_final_try);
        pin_count_low.add(labels, token.pin_count_low);
    }
    run_success.add({}, run.status == 0);
    run_timestamp.add({}, number(time.now));
    run_seconds.add({}, number(time.run_seconds));
    certificates.add({}, number(static_cast<std::int64_t>(run.certificates.size())));

    std::string out;
    std::size_t repeated = 0;
    for (const Family* family :
         {&not_after, &not_before, &chain_ok, &revocation, &usage, &signature_ok, &signature_seconds, &pin_locked,
          &pin_final_try, &pin_count_low, &run_success, &run_timestamp, &run_seconds, &certificates}) {
        family->write(out, repeated);
    }
    if (repeated > 0) {
        out += "# signprobe: " + std::to_string(repeated) + " series left out: their labels repeat another's\n";
    }
    return out;
}

void write_metrics(RunRecord& run) {
    MetricsTime time;
    time.now = static_cast<std::int64_t>(std::time(nullptr));
    time.run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string text = metrics_text(run, platform_store_facts(), time);
    if (file_path.empty()) {
        write_document(text);
        return;
    }
    std::string problem;
    if (!replace_file(file_path, text, problem)) {
        error_output::message("the metrics could not be written, the file is left as it was: " + problem);
        run.status = 1;
    }
}
