// What --metrics writes, as the tests expect it: each family's HELP and
// TYPE, the run's and a token's series, and the text made comparable (the
// times checked by pattern, each family's series in sorted order), with
// promtool's verdict on it.
#pragma once

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

namespace metrics_text {

// Empty when promtool accepts the text, its lint included.
inline std::string promtool_problems(const std::string& text) {
    sptest::RunResult r =
        sptest::run_process({SIGNPROBE_TEST_PROMTOOL, "check", "metrics"}, sptest::ProcessOptions{.stdin_bytes = text});
    if (r.exited && r.exit_code == 0 && r.err.empty()) return "";
    return r.describe();
}

// The certificate's serial number as OpenSSL prints it (hexadecimal, most
// significant first).
inline std::string serial_of(const sptest::Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr),
                                                  BN_free);
    char* hex = BN_bn2hex(n.get());
    std::string out = hex;
    OPENSSL_free(hex);
    return out;
}

// What varies from run to run, checked by pattern and then written as
// "<time>" and "<seconds>": the run's end lies between the test's clock
// before and after it, the durations are decimal seconds.
inline std::string with_times_checked(const std::string& text, std::time_t before, std::time_t after) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    static const std::regex timestamp("^signprobe_run_timestamp_seconds ([0-9]+)$");
    static const std::regex duration(
        "^(signprobe_run_duration_seconds|signprobe_signature_duration_seconds\\{.*\\}) "
        "[0-9]+\\.[0-9]{6}$");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, timestamp)) {
            long long t = std::stoll(m[1]);
            EXPECT_TRUE(t >= before && t <= after) << line;
            line = "signprobe_run_timestamp_seconds <time>";
        } else if (std::regex_match(line, m, duration)) {
            line = m[1].str() + " <seconds>";
        }
        out += line + "\n";
    }
    return out;
}

// The series of each family in sorted order: a store's order of tokens and
// certificates is the module's, not signprobe's.
inline std::string sorted_within_families(const std::string& text) {
    std::string out;
    std::vector<std::string> block;
    auto flush = [&] {
        std::sort(block.begin(), block.end());
        for (const auto& l : block) out += l + "\n";
        block.clear();
    };
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("#", 0) == 0) {
            flush();
            out += line + "\n";
        } else {
            block.push_back(line);
        }
    }
    flush();
    return out;
}

// HELP and TYPE of each family, as the text writes them.
inline std::string family(const std::string& name) {
    static const std::map<std::string, std::string> help = {
        {"signprobe_certificate_not_after_timestamp_seconds",
         "End of the certificate's validity, in seconds since 1970 (UTC)."},
        {"signprobe_certificate_not_before_timestamp_seconds",
         "Start of the certificate's validity, in seconds since 1970 (UTC)."},
        {"signprobe_certificate_chain_ok",
         "1 when the certificate chains to a trust anchor of this machine, 0 when it does not."},
        {"signprobe_certificate_revocation_status",
         "1 for the certificate's revocation status (good, revoked, unknown, not_checked), 0 for the others."},
        {"signprobe_certificate_key_usage_sign_ok",
         "1 when the certificate's key usage allows signatures (digitalSignature or nonRepudiation, or no key usage "
         "extension), 0 when it does not."},
        {"signprobe_signature_ok",
         "1 when the test signature was made and verifies with the certificate, 0 when it "
         "failed."},
        {"signprobe_signature_duration_seconds",
         "Time of the test signature, from opening the key through the PIN to the signature."},
        {"signprobe_token_pin_locked", "1 when the token's user PIN is locked."},
        {"signprobe_token_pin_final_try", "1 when the next wrong user PIN locks the token."},
        {"signprobe_token_pin_count_low", "1 when the token says a wrong user PIN was entered and few tries are left."},
        {"signprobe_run_success", "1 when signprobe's run succeeded (exit status 0), 0 when it did not."},
        {"signprobe_run_timestamp_seconds", "When signprobe's run ended, in seconds since 1970 (UTC)."},
        {"signprobe_run_duration_seconds", "How long signprobe's run took."},
        {"signprobe_certificates", "The certificates signprobe found in the store."},
    };
    return "# HELP " + name + " " + help.at(name) + "\n# TYPE " + name + " gauge\n";
}

inline std::string run_series(bool success, std::size_t certificates) {
    return family("signprobe_run_success") + "signprobe_run_success " + (success ? "1" : "0") + "\n" +
           family("signprobe_run_timestamp_seconds") + "signprobe_run_timestamp_seconds <time>\n" +
           family("signprobe_run_duration_seconds") + "signprobe_run_duration_seconds <seconds>\n" +
           family("signprobe_certificates") + "signprobe_certificates " + std::to_string(certificates) + "\n";
}

inline std::string token_series(const std::vector<std::pair<std::string, std::string>>& tokens_and_flags) {
    std::string out;
    const char* names[] = {"signprobe_token_pin_locked", "signprobe_token_pin_final_try",
                           "signprobe_token_pin_count_low"};
    for (int i = 0; i < 3; ++i) {
        out += family(names[i]);
        std::vector<std::string> lines;
        for (const auto& [labels, flags] : tokens_and_flags) {
            lines.push_back(std::string(names[i]) + "{" + labels + "} " + flags[static_cast<std::size_t>(i)]);
        }
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) out += l + "\n";
    }
    return out;
}

// A certificate's validity in seconds since 1970, read by OpenSSL.
inline std::pair<long long, long long> validity_of(const sptest::Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    auto seconds = [](const ASN1_TIME* time) {
        std::tm tm{};
        ASN1_TIME_to_tm(time, &tm);
        return static_cast<long long>(timegm(&tm));
    };
    return {seconds(X509_get0_notBefore(x.get())), seconds(X509_get0_notAfter(x.get()))};
}

// What a certificate's series say: its labels (between the braces) and
// their values.
struct CertificateSeries {
    std::string labels;
    long long not_before = 0;
    long long not_after = 0;
    bool chain_ok = false;
    bool key_usage_sign_ok = true;
};

// The certificates' families, each series in sorted order; revocation is
// not_checked.
inline std::string certificate_series(const std::vector<CertificateSeries>& certificates) {
    std::string out;
    auto add = [&](const std::string& name, auto value_of) {
        std::vector<std::string> lines;
        for (const auto& c : certificates) lines.push_back(name + "{" + c.labels + "} " + value_of(c));
        std::sort(lines.begin(), lines.end());
        out += family(name);
        for (const auto& l : lines) out += l + "\n";
    };
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    add("signprobe_certificate_not_after_timestamp_seconds",
        [](const CertificateSeries& c) { return std::to_string(c.not_after); });
    add("signprobe_certificate_not_before_timestamp_seconds",
        [](const CertificateSeries& c) { return std::to_string(c.not_before); });
    add("signprobe_certificate_chain_ok", [&](const CertificateSeries& c) { return flag(c.chain_ok); });
    std::vector<std::string> states;
    for (const auto& c : certificates) {
        for (const char* state : {"good", "revoked", "unknown", "not_checked"}) {
            states.push_back("signprobe_certificate_revocation_status{" + c.labels + ",status=\"" + state + "\"} " +
                             flag(std::string(state) == "not_checked"));
        }
    }
    std::sort(states.begin(), states.end());
    out += family("signprobe_certificate_revocation_status");
    for (const auto& l : states) out += l + "\n";
    add("signprobe_certificate_key_usage_sign_ok",
        [&](const CertificateSeries& c) { return flag(c.key_usage_sign_ok); });
    return out;
}

}  // namespace metrics_text
