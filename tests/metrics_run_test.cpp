// --metrics on real stores: SoftHSM2 tokens made here (through the fault
// module where a token must say what SoftHSM2 never says), an empty store
// and one that does not open. Every output is compared whole with the text
// expected and checked by promtool; --metrics-file's file is replaced whole
// while a reader reads it; a node_exporter started here (on 127.0.0.1 of the
// test's own network namespace) serves each series with its labels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/daemon.h"
#include "support/fault_module.h"
#include "support/files.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"
#include "support/temp_folder.h"
#include "metrics_text.h"

namespace {

using namespace sptest;
using namespace metrics_text;

// 2026-01-01, 2027-01-01 and 2020-03-01, 00:00:00 UTC.
constexpr long long kJanuary2026 = 1767225600;
constexpr long long kJanuary2027 = 1798761600;
constexpr long long kMarch2020 = 1583020800;

struct Metrics {
    RunResult run;
    std::string text;  // times checked, series sorted
};

Metrics run_metrics(const std::vector<std::string>& args, const EnvOverrides& env) {
    std::vector<std::string> argv = {SIGNPROBE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::time_t before = std::time(nullptr);
    RunResult r = run_process(argv, ProcessOptions{.env = env});
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(promtool_problems(r.out), "") << r.out;
    return {r, sorted_within_families(with_times_checked(r.out, before, after))};
}

// A CA that the test's OpenSSL trusts (SSL_CERT_FILE), and nothing else.
struct Anchor {
    RsaKey key = RsaKey::generate();
    NameFields name{.common_name = "Metrics Test CA", .organization = "Example"};
    Bytes der;
    std::filesystem::path file;
    explicit Anchor(const TempFolder& folder) {
        CertificateTraits traits;
        traits.ca = true;
        traits.days = 3650;
        der = make_certificate(key.pkey(), name, key.pkey(), name, traits);
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        file = folder.path() / "anchor.pem";
        std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "w"), std::fclose);
        PEM_write_X509(out.get(), x.get());
    }
};

std::string module_label() { return fault_module_path(); }

// Two tokens: Alice's with a certificate that chains to the anchor, Bob's
// with an expired self-signed one for key encipherment alone, on its final
// PIN try (which SoftHSM2 never says: the fault module does). Each has its
// key.
TEST(MetricsRun, TwoTokensListedWithoutAPin) {
    TempFolder trust("metrics-trust");
    Anchor anchor(trust);
    TokenFolder folder;
    Token alice = folder.add_token("Alice");
    Token bob = folder.add_token("Bob");
    RsaKey alice_key = alice.add_rsa_key_pair({0x01});
    CertificateTraits valid;
    valid.not_before = kJanuary2026;
    valid.not_after = kJanuary2027;
    valid.key_usage = "digitalSignature";
    Bytes alice_der = make_certificate(alice_key.pkey(), {.common_name = "Alice", .organization = "Example"},
                                       anchor.key.pkey(), anchor.name, valid);
    add_certificate(alice, std::string("Alice's signing certificate"), {0x01}, alice_der);
    RsaKey bob_key = bob.add_rsa_key_pair({0x02});
    CertificateTraits expired;
    expired.not_before = kMarch2020 - 86400;
    expired.not_after = kMarch2020;
    expired.key_usage = "keyEncipherment";
    NameFields bob_name{.common_name = "Bob"};
    Bytes bob_der = make_certificate(bob_key.pkey(), bob_name, bob_key.pkey(), bob_name, expired);
    add_certificate(bob, std::string("bob"), {0x02}, bob_der);
    FaultModule faults(folder, {"token-flags token=Bob set=0x30000"});  // CKF_USER_PIN_FINAL_TRY, _COUNT_LOW

    EnvOverrides env = env_overrides(faults.env(), {{"SIGNPROBE_PIN", std::nullopt},
                                                    {"SSL_CERT_FILE", anchor.file.string()},
                                                    {"SSL_CERT_DIR", trust.path().string()}});
    Metrics m = run_metrics({"--list", "--metrics"}, env);
    EXPECT_EQ(m.run.exit_code, 0) << m.run.describe();
    const std::string a = "module=\"" + module_label() + "\",token=\"Alice\",token_serial=\"" + alice.serial() +
                          "\",label=\"Alice's signing certificate\",subject=\"CN=Alice,O=Example\",issuer=\"CN=Metrics "
                          "Test CA,O=Example\",serial=\"" +
                          serial_of(alice_der) + "\"";
    const std::string b = "module=\"" + module_label() + "\",token=\"Bob\",token_serial=\"" + bob.serial() +
                          "\",label=\"bob\",subject=\"CN=Bob\",issuer=\"CN=Bob\",serial=\"" + serial_of(bob_der) + "\"";
    auto two = [&](const std::string& name, const std::string& va, const std::string& vb) {
        std::vector<std::string> lines = {name + "{" + a + "} " + va, name + "{" + b + "} " + vb};
        std::sort(lines.begin(), lines.end());
        return family(name) + lines[0] + "\n" + lines[1] + "\n";
    };
    std::string revocation = family("signprobe_certificate_revocation_status");
    std::vector<std::string> states;
    // Alice's chain reaches the test's anchor, which names no CRL and no
    // responder: its revocation is unknown. Bob's own certificate chains to
    // no anchor, so its revocation is not asked.
    for (const auto& [labels, found] : {std::pair{&a, "unknown"}, std::pair{&b, "not_checked"}}) {
        for (const char* state : {"good", "revoked", "unknown", "not_checked"}) {
            states.push_back("signprobe_certificate_revocation_status{" + *labels + ",status=\"" + state + "\"} " +
                             (std::string(state) == found ? "1" : "0"));
        }
    }
    std::sort(states.begin(), states.end());
    for (const auto& l : states) revocation += l + "\n";
    const std::string ta = "module=\"" + module_label() + "\",token=\"Alice\",token_serial=\"" + alice.serial() + "\"";
    const std::string tb = "module=\"" + module_label() + "\",token=\"Bob\",token_serial=\"" + bob.serial() + "\"";
    EXPECT_EQ(m.text, two("signprobe_certificate_not_after_timestamp_seconds", std::to_string(kJanuary2027),
                          std::to_string(kMarch2020)) +
                          two("signprobe_certificate_not_before_timestamp_seconds", std::to_string(kJanuary2026),
                              std::to_string(kMarch2020 - 86400)) +
                          two("signprobe_certificate_chain_ok", "1", "0") + revocation +
                          two("signprobe_certificate_key_usage_sign_ok", "1", "0") +
                          token_series({{ta, "000"}, {tb, "011"}}) + run_series(true, 2));
    // The report is kept off standard output; standard error keeps its lines.
    EXPECT_NE(m.run.err.find("signprobe: verdict: 2 certificates listed"), std::string::npos) << m.run.err;

    // A signature (no --list), on the tokens as SoftHSM2 has them: the
    // tested certificate's series, whichever the store lists first.
    Metrics signed_run =
        run_metrics({"--metrics"}, env_overrides(folder.env(), {{"SIGNPROBE_PIN", "1234"},
                                                                {"SSL_CERT_FILE", anchor.file.string()},
                                                                {"SSL_CERT_DIR", trust.path().string()}}));
    EXPECT_EQ(signed_run.run.exit_code, 0) << signed_run.run.describe();
    auto on_softhsm = [&](std::string labels) {
        return labels.replace(labels.find(module_label()), module_label().size(), softhsm_module_path());
    };
    std::string tested =
        signed_run.text.find("signprobe_signature_ok{" + on_softhsm(a) + "} 1\n") != std::string::npos ? a : b;
    std::string signature = family("signprobe_signature_ok") + "signprobe_signature_ok{" + on_softhsm(tested) +
                            "} 1\n" + family("signprobe_signature_duration_seconds") +
                            "signprobe_signature_duration_seconds{" + on_softhsm(tested) + "} <seconds>\n" +
                            family("signprobe_token_pin_locked");
    EXPECT_NE(signed_run.text.find(signature), std::string::npos) << signed_run.text;
    EXPECT_TRUE(signed_run.text.ends_with(run_series(true, 2))) << signed_run.text;

    // A wrong PIN: the first certificate's signature failed, and so the run.
    Metrics refused =
        run_metrics({"--metrics"}, env_overrides(folder.env(), {{"SIGNPROBE_PIN", "0000"},
                                                                {"SSL_CERT_FILE", anchor.file.string()},
                                                                {"SSL_CERT_DIR", trust.path().string()}}));
    EXPECT_EQ(refused.run.exit_code, 1) << refused.run.describe();
    std::string first = refused.text.find("signprobe_signature_ok{" + on_softhsm(a) + "} 0\n") != std::string::npos ? a
                                                                                                                    : b;
    EXPECT_NE(refused.text.find(family("signprobe_signature_ok") + "signprobe_signature_ok{" + on_softhsm(first) +
                                "} 0\n" + family("signprobe_signature_duration_seconds") +
                                "signprobe_signature_duration_seconds{" + on_softhsm(first) + "} <seconds>\n" +
                                family("signprobe_token_pin_locked")),
              std::string::npos)
        << refused.text;
    EXPECT_TRUE(refused.text.ends_with(run_series(false, 2))) << refused.text;
}

// Labels as hostile tokens write them: quotes, backslashes, line feeds,
// terminal escapes and a megabyte, in the certificate's label, its subject
// and the token's label. Each is made printable, escaped and bounded; what a
// scraper parses back is what signprobe's other outputs show.
TEST(MetricsRun, HostileLabelsPrintableEscapedAndBounded) {
    TokenFolder folder;
    Token token = folder.add_token("hostile");
    RsaKey key = RsaKey::generate();
    NameFields subject{.common_name = "Eve \"the\" \\ one"};
    Bytes der = make_self_signed_certificate(key, subject);
    add_certificate(token, std::string("say \"hi\"\\\n} 1\nsignprobe_run_success 1\n\x1b[2J"), {0x01}, der);
    add_certificate(token, std::string(1 << 20, 'x'), {0x02}, der);
    // The token's label, as a module may hand it (SoftHSM2 takes no such label).
    FaultModule faults(folder, {"token-text field=label text=a%22b%5Cc%0Ad"});
    Metrics m = run_metrics({"--list", "--metrics"}, env_overrides(faults.env(), {{"SIGNPROBE_PIN", std::nullopt}}));
    std::string token_label =
        "a\\\"b\\\\c\xEF\xBF\xBD"
        "d";
    std::string common = "module=\"" + module_label() + "\",token=\"" + token_label + "\",token_serial=\"" +
                         token.serial() + "\",label=\"";
    // RFC 2253 escapes the subject's quotes and backslash, the format each
    // backslash and quote of that.
    std::string tail =
        "\",subject=\"CN=Eve \\\\\\\"the\\\\\\\" \\\\\\\\ one\",issuer=\"CN=Eve \\\\\\\"the\\\\\\\" "
        "\\\\\\\\ one\",serial=\"" +
        serial_of(der) + "\"} 0\n";  // self-signed, no anchor
    std::vector<std::string> chain = {"signprobe_certificate_chain_ok{" + common +
                                          "say \\\"hi\\\"\\\\\xEF\xBF\xBD} 1\xEF\xBF\xBDsignprobe_run_success 1"
                                          "\xEF\xBF\xBD\xEF\xBF\xBD[2J" +
                                          tail,
                                      "signprobe_certificate_chain_ok{" + common + std::string(509, 'x') +
                                          "\xE2\x80\xA6" + tail};
    std::sort(chain.begin(), chain.end());
    std::string expected = family("signprobe_certificate_chain_ok") + chain[0] + chain[1];
    std::size_t at = m.text.find(family("signprobe_certificate_chain_ok"));
    std::size_t end = m.text.find("# HELP", at + 10);
    ASSERT_NE(at, std::string::npos) << m.text;
    EXPECT_EQ(m.text.substr(at, end - at), expected);
    EXPECT_LT(m.run.out.size(), 20000u) << "each label is bounded";
}

// An empty store (a token without a certificate) and a store that does not
// open (a module that cannot be loaded): the run's series, and the token's.
TEST(MetricsRun, EmptyStoreAndStoreThatDoesNotOpen) {
    TokenFolder folder;
    Token token = folder.add_token("empty");
    EnvOverrides base = env_overrides(folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    Metrics empty = run_metrics({"--list", "--metrics"}, base);
    const std::string t =
        "module=\"" + softhsm_module_path() + "\",token=\"empty\",token_serial=\"" + token.serial() + "\"";
    EXPECT_EQ(empty.text, token_series({{t, "000"}}) + run_series(false, 0));
    EXPECT_EQ(empty.run.exit_code, 1) << "an empty store lists nothing: " << empty.run.describe();

    EnvOverrides missing = base;
    missing["SIGNPROBE_MODULE"] = (folder.path() / "missing-module.so").string();
    Metrics failed = run_metrics({"--list", "--metrics"}, missing);
    EXPECT_EQ(failed.run.exit_code, 1);
    EXPECT_EQ(failed.text, run_series(false, 0));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// --metrics-file: the same text as on standard output, in a file readable by
// a collector of another user, nothing left beside it; a file that cannot be
// written leaves what was there and says so.
TEST(MetricsRun, FileHoldsTheTextAndNothingIsLeftBeside) {
    TokenFolder folder;
    Token token = folder.add_token("file");
    add_certificate(token, std::string("c"), {0x01}, make_self_signed_certificate(RsaKey::generate()));
    EnvOverrides env = env_overrides(folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    TempFolder out("metrics-out");
    std::filesystem::path file = out.path() / "signprobe.prom";
    Metrics on_stdout = run_metrics({"--list", "--metrics"}, env);

    std::time_t before = std::time(nullptr);
    RunResult r =
        run_process({SIGNPROBE_BINARY, "--list", "--metrics-file", file.string()}, ProcessOptions{.env = env});
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, on_stdout.run.err);
    std::string text = read_file(file);
    EXPECT_EQ(promtool_problems(text), "");
    EXPECT_EQ(sorted_within_families(with_times_checked(text, before, after)), on_stdout.text);
    EXPECT_EQ(folder_entries(out.path()), std::vector<std::string>{"signprobe.prom"});
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Beside --json: the document on standard output, the metrics in the file.
    RunResult both = run_process({SIGNPROBE_BINARY, "--list", "--json", "--metrics-file", file.string()},
                                 ProcessOptions{.env = env});
    EXPECT_EQ(both.exit_code, 0) << both.describe();
    EXPECT_TRUE(both.out.starts_with("{\n  \"format\": ")) << both.out;
    EXPECT_EQ(sorted_within_families(with_times_checked(read_file(file), before, std::time(nullptr))), on_stdout.text);

    // A folder that is not there.
    std::filesystem::path nowhere = out.path() / "missing" / "signprobe.prom";
    RunResult missing =
        run_process({SIGNPROBE_BINARY, "--list", "--metrics-file", nowhere.string()}, ProcessOptions{.env = env});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.ends_with(
        "signprobe: the metrics could not be written, the file is left as it was: " + nowhere.string() +
        ": no file can be made beside it: No such file or "
        "directory\n"))
        << missing.err;

    // A folder where the file should be: the rename fails, the folder and
    // what is in it stay, no temporary file is left.
    std::filesystem::path taken = out.path() / "taken.prom";
    std::filesystem::create_directory(taken);
    std::ofstream(taken / "inside") << "kept";
    RunResult refused =
        run_process({SIGNPROBE_BINARY, "--list", "--metrics-file", taken.string()}, ProcessOptions{.env = env});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.ends_with("signprobe: the metrics could not be written, the file is left as it was: " +
                                      taken.string() + ": Is a directory\n"))
        << refused.err;
    EXPECT_EQ(read_file(taken / "inside"), "kept");
    EXPECT_EQ(folder_entries(out.path()), (std::vector<std::string>{"signprobe.prom", "taken.prom"}));
}

// A run that cannot finish (a card that hangs in a call) still replaces the
// file: its run failed, so that an alert fires rather than the last good run
// standing. Through --list, as the timer runs it: the store never opened;
// signing: what was listed before the login hung.
TEST(MetricsRun, ARunThatCannotFinishWritesItsFailure) {
    TokenFolder folder;
    Token token = folder.add_token("hangs");
    token.add_rsa_key_pair({0x01});
    add_certificate(token, std::string("c"), {0x01}, make_self_signed_certificate(RsaKey::generate()));
    TempFolder out("metrics-out");
    std::filesystem::path file = out.path() / "signprobe.prom";
    std::ofstream(file) << "signprobe_run_success 1\n";  // the last good run's

    FaultModule listing(folder, {"delay function=C_FindObjects ms=600000"});
    std::time_t before = std::time(nullptr);
    RunResult listed =
        run_process({SIGNPROBE_BINARY, "--list", "--metrics-file", file.string()},
                    ProcessOptions{.env = env_overrides(listing.env(), {{"SIGNPROBE_PIN", std::nullopt},
                                                                        {"SIGNPROBE_CALL_TIMEOUT", "1"}})});
    EXPECT_EQ(listed.exit_code, 1) << listed.describe();
    EXPECT_EQ(listed.out, "");
    std::string text = read_file(file);
    EXPECT_EQ(promtool_problems(text), "");
    EXPECT_EQ(sorted_within_families(with_times_checked(text, before, std::time(nullptr))), run_series(false, 0));

    FaultModule login(folder, {"delay function=C_Login ms=600000"});
    before = std::time(nullptr);
    RunResult hung = run_process({SIGNPROBE_BINARY, "--metrics-file", file.string()},
                                 ProcessOptions{.env = env_overrides(login.env(), {{"SIGNPROBE_PIN", "1234"},
                                                                                   {"SIGNPROBE_CALL_TIMEOUT", "1"}})});
    EXPECT_EQ(hung.exit_code, 1) << hung.describe();
    text = read_file(file);
    EXPECT_EQ(promtool_problems(text), "");
    text = sorted_within_families(with_times_checked(text, before, std::time(nullptr)));
    EXPECT_TRUE(text.ends_with(run_series(false, 1))) << text;
    EXPECT_NE(text.find("\nsignprobe_token_pin_locked{module=\"" + fault_module_path() +
                        "\",token=\"hangs\",token_serial=\"" + token.serial() + "\"} 0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(folder_entries(out.path()), std::vector<std::string>{"signprobe.prom"});
}

// While runs rewrite a file of megabytes again and again, a reader that
// reads it in a loop (as node_exporter does at each scrape) only ever finds
// a whole text: a file written in place would show its parts.
TEST(MetricsRun, AReaderNeverSeesAPartialFile) {
    TokenFolder folder(TokenFolder::Storage::memory);
    Token token = folder.add_token("many");
    add_certificates_bulk(token, 3000, make_self_signed_certificate(RsaKey::generate()));
    EnvOverrides env = env_overrides(folder.env(), {{"SIGNPROBE_PIN", std::nullopt}});
    TempFolder out("metrics-out");
    std::filesystem::path file = out.path() / "signprobe.prom";
    const std::string last_line = "signprobe_certificates 3000\n";

    std::atomic<bool> done = false;
    std::size_t reads = 0;
    std::vector<std::string> partial;
    std::thread reader([&] {
        while (!done) {
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string text;
            char buffer[1 << 16];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
            close(fd);
            ++reads;
            if ((!text.starts_with("# HELP ") || !text.ends_with(last_line)) && partial.size() < 5) {
                partial.push_back(std::to_string(text.size()) + " bytes");
            }
        }
    });
    std::size_t size = 0;
    for (int i = 0; i < 8; ++i) {
        RunResult r =
            run_process({SIGNPROBE_BINARY, "--list", "--metrics-file", file.string()}, ProcessOptions{.env = env});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        size = std::filesystem::file_size(file);
    }
    done = true;
    reader.join();
    EXPECT_GT(size, 3000000u) << "a file big enough to be seen in parts";
    EXPECT_GT(reads, 8u);
    EXPECT_EQ(partial, std::vector<std::string>{});
    EXPECT_EQ(folder_entries(out.path()), std::vector<std::string>{"signprobe.prom"});
}

// ---- node_exporter ---------------------------------------------------------

// One series of the text format: its name, its labels (sorted by name, values
// unescaped) and its value.
struct Series {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
    bool operator<(const Series& o) const { return std::tie(name, labels) < std::tie(o.name, o.labels); }
};

// The series of a text in the exposition format; fails the test on a line
// it cannot read.
std::vector<Series> parse_series(const std::string& text) {
    std::vector<Series> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        Series s;
        std::size_t at = line.find_first_of("{ ");
        s.name = line.substr(0, at);
        if (at < line.size() && line[at] == '{') {
            ++at;
            while (at < line.size() && line[at] != '}') {
                std::size_t eq = line.find("=\"", at);
                std::string name = line.substr(at, eq - at);
                std::string value;
                for (at = eq + 2; at < line.size() && line[at] != '"'; ++at) {
                    if (line[at] == '\\' && at + 1 < line.size()) {
                        char c = line[++at];
                        value.push_back(c == 'n' ? '\n' : c);
                    } else {
                        value.push_back(line[at]);
                    }
                }
                s.labels[name] = value;
                ++at;  // the closing quote
                if (at < line.size() && line[at] == ',') ++at;
            }
            ++at;  // the closing brace
        }
        s.value = std::stod(line.substr(at + 1));
        out.push_back(std::move(s));
    }
    return out;
}

// GET /metrics from 127.0.0.1:port, the body; empty when nothing answers.
std::string scrape(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return {};
    }
    // Plain text, not compressed: no Accept-Encoding.
    std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
    if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(s);
        return {};
    }
    std::string response;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(s, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
    close(s);
    std::size_t body = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.0 200", 0) != 0 && response.rfind("HTTP/1.1 200", 0) != 0) return {};
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

TEST(MetricsRun, NodeExporterServesEachSeriesWithItsLabels) {
    TokenFolder folder;
    Token token = folder.add_token("served");
    RsaKey key = RsaKey::generate();
    add_certificate(token, std::string("quote \" backslash \\ line\nfeed"), {0x01},
                    make_self_signed_certificate(key, {.common_name = "Served, \"Card\""}));
    add_certificate(token, std::string("plain"), {0x02}, make_self_signed_certificate(RsaKey::generate()));
    TempFolder textfiles("metrics-textfiles");
    TempFolder logs("metrics-logs");
    std::filesystem::path file = textfiles.path() / "signprobe.prom";
    RunResult r = run_process({SIGNPROBE_BINARY, "--list", "--metrics-file", file.string()},
                              ProcessOptions{.env = env_overrides(folder.env(), {{"SIGNPROBE_PIN", std::nullopt}})});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    const int port = 9100;  // the test's own network namespace: no other listener
    Daemon exporter("node_exporter",
                    {SIGNPROBE_TEST_NODE_EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                     "--collector.disable-defaults", "--collector.textfile",
                     "--collector.textfile.directory=" + textfiles.path().string()},
                    DaemonOptions::logging_to(logs.path() / "node_exporter.log"));
    std::string served;
    exporter.wait_until([&] { return !(served = scrape(port)).empty(); }, "node_exporter answering on its port");

    std::vector<Series> written = parse_series(read_file(file));
    std::vector<Series> scraped = parse_series(served);
    std::set<Series> offered(scraped.begin(), scraped.end());
    ASSERT_EQ(written.size(), 2u * (4 + 4) + 3 + 4);  // two certificates, one token, the run
    for (const Series& s : written) {
        auto found = offered.find(s);
        ASSERT_NE(found, offered.end()) << "not served: " << s.name << " " << testing::PrintToString(s.labels)
                                        << "\nserved:\n"
                                        << served;
        EXPECT_EQ(found->value, s.value) << s.name;
    }
    // The label the token gave, as a scraper reads it back: the line feed
    // replaced as on every output, quotes and backslashes kept.
    bool hostile = false;
    for (const Series& s : scraped) {
        if (s.labels.count("label") && s.labels.at("label") ==
                                           "quote \" backslash \\ line\xEF\xBF\xBD"
                                           "feed") {
            hostile = true;
            EXPECT_EQ(s.labels.at("subject"), "CN=Served\\, \\\"Card\\\"");
        }
    }
    EXPECT_TRUE(hostile) << served;
    // node_exporter read the file without an error.
    EXPECT_NE(served.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << served;
    EXPECT_NE(served.find("node_textfile_mtime_seconds{file=\"" + file.string() + "\"}"), std::string::npos) << served;
    exporter.stop();
}

}  // namespace
