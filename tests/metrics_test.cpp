// --metrics' text from records made here: every family and label written
// as expected, label values made printable, escaped and bounded, repeated
// label sets left out, and promtool (Prometheus' own parser and linter)
// accepting each text.
#include <gtest/gtest.h>

#include <string>

#include "outcome/metrics.h"
#include "support/process.h"

namespace {

using namespace sptest;

// promtool's verdict on a text: empty when it accepts it, lint included.
std::string promtool_problems(const std::string& text) {
    RunResult r = run_process({SIGNPROBE_TEST_PROMTOOL, "check", "metrics"}, ProcessOptions{.stdin_bytes = text});
    if (r.exited && r.exit_code == 0 && r.err.empty()) return "";
    return r.describe();
}

CertificateEntry entry_with(CertificateFacts facts) {
    CertificateEntry entry;
    entry.read_facts = std::make_shared<CertificateFacts>(std::move(facts));
    entry.facts_known = true;
    entry.facts_read = true;
    return entry;
}

CertificateFacts alice() {
    CertificateFacts f;
    f.module = "softhsm2";
    f.token = "Alice card";
    f.token_serial = "0123456789abcdef";
    f.label = "alice";
    f.subject_dn = "CN=Alice,O=Example";
    f.issuer_dn = "CN=Example CA,O=Example";
    f.serial = "1A2B";
    f.validity_known = true;
    f.not_before = 1767225600;
    f.not_after = 1798761600;
    f.chain = CertificateFacts::Chain::trusted;
    return f;
}

const char* const RUN_SERIES =
    R"(# HELP signprobe_run_success 1 when signprobe's run succeeded (exit status 0), 0 when it did not.
# TYPE signprobe_run_success gauge
signprobe_run_success 1
# HELP signprobe_run_timestamp_seconds When signprobe's run ended, in seconds since 1970 (UTC).
# TYPE signprobe_run_timestamp_seconds gauge
signprobe_run_timestamp_seconds 1790000000
# HELP signprobe_run_duration_seconds How long signprobe's run took.
# TYPE signprobe_run_duration_seconds gauge
signprobe_run_duration_seconds 0.250000
# HELP signprobe_certificates The certificates signprobe found in the store.
# TYPE signprobe_certificates gauge
)";

const MetricsTime TIME{1790000000, 0.25};

TEST(MetricsText, ACertificateSignedOnATokenWithItsPinStates) {
    RunRecord run;
    run.store_opened = true;
    CertificateFacts untrusted = alice();
    untrusted.label = "bob";
    untrusted.subject_dn = "CN=Bob";
    untrusted.serial = "03";
    untrusted.chain = CertificateFacts::Chain::untrusted;
    untrusted.key_usage_present = true;  // keyEncipherment alone
    run.certificates = {entry_with(alice()), entry_with(untrusted)};
    CertificateTest test;
    test.entry = 0;
    test.signed_and_verified = true;
    test.signature_check = 1;
    test.seconds = 0.0125;
    run.tests.push_back(test);
    StoreFacts store;
    StoreFacts::Token token;
    token.module = "softhsm2";
    token.label = "Alice card";
    token.serial = "0123456789abcdef";
    token.pin_final_try = true;
    token.pin_count_low = true;
    store.tokens.push_back(token);

    std::string text = metrics_text(run, store, TIME);
    const std::string a =
        R"(module="softhsm2",token="Alice card",token_serial="0123456789abcdef",label="alice",subject="CN=Alice,O=Example",issuer="CN=Example CA,O=Example",serial="1A2B")";
    const std::string b =
        R"(module="softhsm2",token="Alice card",token_serial="0123456789abcdef",label="bob",subject="CN=Bob",issuer="CN=Example CA,O=Example",serial="03")";
    const std::string t = R"(module="softhsm2",token="Alice card",token_serial="0123456789abcdef")";
    EXPECT_EQ(
        text,
        "# HELP signprobe_certificate_not_after_timestamp_seconds End of the certificate's validity, in seconds "
        "since 1970 (UTC).\n"
        "# TYPE signprobe_certificate_not_after_timestamp_seconds gauge\n"
        "signprobe_certificate_not_after_timestamp_seconds{" +
            a +
            "} 1798761600\n"
            "signprobe_certificate_not_after_timestamp_seconds{" +
            b +
            "} 1798761600\n"
            "# HELP signprobe_certificate_not_before_timestamp_seconds Start of the certificate's validity, in "
            "seconds since 1970 (UTC).\n"
            "# TYPE signprobe_certificate_not_before_timestamp_seconds gauge\n"
            "signprobe_certificate_not_before_timestamp_seconds{" +
            a +
            "} 1767225600\n"
            "signprobe_certificate_not_before_timestamp_seconds{" +
            b +
            "} 1767225600\n"
            "# HELP signprobe_certificate_chain_ok 1 when the certificate chains to a trust anchor of this machine, "
            "0 when it does not.\n"
            "# TYPE signprobe_certificate_chain_ok gauge\n"
            "signprobe_certificate_chain_ok{" +
            a +
            "} 1\n"
            "signprobe_certificate_chain_ok{" +
            b +
            "} 0\n"
            "# HELP signprobe_certificate_revocation_status 1 for the certificate's revocation status (good, "
            "revoked, unknown, not_checked), 0 for the others.\n"
            "# TYPE signprobe_certificate_revocation_status gauge\n"
            "signprobe_certificate_revocation_status{" +
            a +
            ",status=\"good\"} 0\n"
            "signprobe_certificate_revocation_status{" +
            a +
            ",status=\"revoked\"} 0\n"
            "signprobe_certificate_revocation_status{" +
            a +
            ",status=\"unknown\"} 0\n"
            "signprobe_certificate_revocation_status{" +
            a +
            ",status=\"not_checked\"} 1\n"
            "signprobe_certificate_revocation_status{" +
            b +
            ",status=\"good\"} 0\n"
            "signprobe_certificate_revocation_status{" +
            b +
            ",status=\"revoked\"} 0\n"
            "signprobe_certificate_revocation_status{" +
            b +
            ",status=\"unknown\"} 0\n"
            "signprobe_certificate_revocation_status{" +
            b +
            ",status=\"not_checked\"} 1\n"
            "# HELP signprobe_certificate_key_usage_sign_ok 1 when the certificate's key usage allows signatures "
            "(digitalSignature or nonRepudiation, or no key usage extension), 0 when it does not.\n"
            "# TYPE signprobe_certificate_key_usage_sign_ok gauge\n"
            "signprobe_certificate_key_usage_sign_ok{" +
            a +
            "} 1\n"
            "signprobe_certificate_key_usage_sign_ok{" +
            b +
            "} 0\n"
            "# HELP signprobe_signature_ok 1 when the test signature was made and verifies with the certificate, 0 "
            "when it failed.\n"
            "# TYPE signprobe_signature_ok gauge\n"
            "signprobe_signature_ok{" +
            a +
            "} 1\n"
            "# HELP signprobe_signature_duration_seconds Time of the test signature, from opening the key through "
            "the PIN to the signature.\n"
            "# TYPE signprobe_signature_duration_seconds gauge\n"
            "signprobe_signature_duration_seconds{" +
            a +
            "} 0.012500\n"
            "# HELP signprobe_token_pin_locked 1 when the token's user PIN is locked.\n"
            "# TYPE signprobe_token_pin_locked gauge\n"
            "signprobe_token_pin_locked{" +
            t +
            "} 0\n"
            "# HELP signprobe_token_pin_final_try 1 when the next wrong user PIN locks the token.\n"
            "# TYPE signprobe_token_pin_final_try gauge\n"
            "signprobe_token_pin_final_try{" +
            t +
            "} 1\n"
            "# HELP signprobe_token_pin_count_low 1 when the token says a wrong user PIN was entered and few tries "
            "are left.\n"
            "# TYPE signprobe_token_pin_count_low gauge\n"
            "signprobe_token_pin_count_low{" +
            t + "} 1\n" + RUN_SERIES + "signprobe_certificates 2\n");
    EXPECT_EQ(promtool_problems(text), "");
}

// A store that did not open, and one that opened empty: the run's series
// alone, nothing per certificate or token.
// The revocation stateset: 1 on the status the chain check found, 0 on the
// other three, for each status it can find.
TEST(MetricsText, RevocationStatusAsTheChainCheckFoundIt) {
    const std::string labels =
        R"(module="softhsm2",token="Alice card",token_serial="0123456789abcdef",label="alice",)"
        R"(subject="CN=Alice,O=Example",issuer="CN=Example CA,O=Example",serial="1A2B")";
    using Revocation = CertificateFacts::Revocation;
    const std::pair<Revocation, const char*> cases[] = {{Revocation::good, "good"},
                                                        {Revocation::revoked, "revoked"},
                                                        {Revocation::unknown, "unknown"},
                                                        {Revocation::not_checked, "not_checked"}};
    for (const auto& [status, name] : cases) {
        SCOPED_TRACE(name);
        RunRecord run;
        run.store_opened = true;
        CertificateFacts f = alice();
        f.revocation.status = status;
        run.certificates = {entry_with(f)};
        std::string text = metrics_text(run, StoreFacts{}, TIME);
        std::string states;
        for (const char* state : {"good", "revoked", "unknown", "not_checked"}) {
            states += "signprobe_certificate_revocation_status{" + labels + ",status=\"" + state + "\"} " +
                      (std::string(state) == name ? "1" : "0") + "\n";
        }
        EXPECT_NE(text.find("# TYPE signprobe_certificate_revocation_status gauge\n" + states), std::string::npos)
            << text;
    }
}

TEST(MetricsText, NoCertificatesTheRunsSeriesAlone) {
    RunRecord failed;
    failed.status = 1;
    std::string expected = RUN_SERIES + std::string("signprobe_certificates 0\n");
    std::string failed_expected = expected;
    failed_expected.replace(failed_expected.find("\nsignprobe_run_success 1"), 24, "\nsignprobe_run_success 0");
    EXPECT_EQ(metrics_text(failed, {}, TIME), failed_expected);
    EXPECT_EQ(promtool_problems(metrics_text(failed, {}, TIME)), "");
    RunRecord empty;
    empty.store_opened = true;
    empty.store_empty = true;
    EXPECT_EQ(metrics_text(empty, {}, TIME), expected);
}

// The part of a series between the braces of its first line for the family.
std::string labels_of(const std::string& text, const std::string& family) {
    std::size_t at = text.find("\n" + family + "{");
    if (at == std::string::npos) return "(none)";
    at += family.size() + 2;
    std::size_t end = text.rfind("} ", text.find('\n', at));
    return text.substr(at, end - at);
}

TEST(MetricsText, HostileLabelValuesPrintableEscapedAndBounded) {
    struct Case {
        const char* what;
        std::string label;
        std::string expected;  // the label's value as written, between its quotes
    };
    const std::string mega(1 << 20, 'x');
    // 509 bytes of 'x', then U+2026.
    const std::string cut = std::string(509, 'x') + "\xE2\x80\xA6";
    const std::vector<Case> cases = {
        {"double quotes", R"(say "hi")", R"(say \"hi\")"},
        {"backslashes", R"(C:\keys\)", R"(C:\\keys\\)"},
        {"a line feed, replaced as every output replaces it", "two\nlines", "two\xEF\xBF\xBDlines"},
        {"a forged series after a line feed", "x\"} 1\nsignprobe_run_success 1\n#",
         "x\\\"} 1\xEF\xBF\xBDsignprobe_run_success 1\xEF\xBF\xBD#"},
        {"an escape sequence and a bidi override", "\x1b[2J\xE2\x80\xAEgnp", "\xEF\xBF\xBD[2J\xEF\xBF\xBDgnp"},
        {"invalid UTF-8",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"a megabyte", mega, cut},
        // Cut between code points: 508 bytes then a 3-byte character that
        // would cross the bound.
        {"a character across the bound", std::string(508, 'y') + "\xE2\x82\xAC\xE2\x82\xAC",
         std::string(508, 'y') + "\xE2\x80\xA6"},
        {"backslashes past the bound stay whole", std::string(600, '\\'), std::string(1018, '\\') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunRecord run;
        run.store_opened = true;
        CertificateFacts f = alice();
        f.label = c.label;
        f.subject_dn = c.label;
        run.certificates = {entry_with(f)};
        std::string text = metrics_text(run, {}, TIME);
        EXPECT_EQ(labels_of(text, "signprobe_certificate_chain_ok"),
                  R"(module="softhsm2",token="Alice card",token_serial="0123456789abcdef",label=")" + c.expected +
                      R"(",subject=")" + c.expected + R"(",issuer="CN=Example CA,O=Example",serial="1A2B")");
        EXPECT_EQ(promtool_problems(text), "");
    }
}

// The same certificate twice on one token, and two whose labels differ only
// past the bound: one series each, and a comment that says how many were
// left out, so that a scraper does not refuse the whole file.
TEST(MetricsText, RepeatedLabelSetsWrittenOnce) {
    RunRecord run;
    run.store_opened = true;
    CertificateFacts first = alice();
    first.label = std::string(600, 'l') + "1";
    CertificateFacts second = first;
    second.label = std::string(600, 'l') + "2";
    second.not_after += 1;
    run.certificates = {entry_with(alice()), entry_with(alice()), entry_with(first), entry_with(second)};
    std::string text = metrics_text(run, {}, TIME);
    EXPECT_EQ(promtool_problems(text), "");
    std::size_t series = 0;
    for (std::size_t at = text.find("\nsignprobe_certificate_not_after_timestamp_seconds{"); at != std::string::npos;
         at = text.find("\nsignprobe_certificate_not_after_timestamp_seconds{", at + 1)) {
        ++series;
    }
    EXPECT_EQ(series, 2u);
    // Each repeat: four families of one series and the four revocation states.
    EXPECT_NE(text.find("\nsignprobe_certificates 4\n# signprobe: 16 series left out: their labels repeat "
                        "another's\n"),
              std::string::npos)
        << text;
}

}  // namespace
