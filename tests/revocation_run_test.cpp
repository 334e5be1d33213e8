// The revocation of the tested certificate and of the CAs of its chain, as
// standard error and the JSON tell it: the CRLs of the trust folder, a CRL
// served over http, an OCSP responder (openssl ocsp) that answers good,
// revoked or unknown, signs with the wrong key, is not there or is slower
// than the time limit. The CA hierarchy is the test's own, the anchor in a
// trust folder of the test's (SSL_CERT_DIR); the servers listen on the
// sandbox's own loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "report_text.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"
#include "support/temp_folder.h"

namespace {

using namespace sptest;
using namespace report;
using nlohmann::json;

// 2026-12-01, 00:00:00 UTC: when the revoked certificates were revoked.
constexpr long long kRevokedAt = 1796083200;
constexpr int kCrlPort = 8080, kOcspPort = 8081, kNobodyPort = 8082, kSilentPort = 8083;

std::string url(int port, const std::string& path = "") { return "http://127.0.0.1:" + std::to_string(port) + path; }

// The name under which OpenSSL looks up a certificate's files (<hash>.0)
// and its CRLs (<hash>.r0) in a trust folder.
std::string subject_hash(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(x.get()));
    return name;
}

// The serial number in the hex of openssl ca's index.
std::string serial_hex(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr),
                                                  BN_free);
    char* hex = BN_bn2hex(n.get());
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

// A moment in UTC in this strftime format.
std::string utc_text(long long seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}
// "2027-01-03 01:50:00 UTC", as the revocation line says when an answer was made.
std::string moment(long long seconds) { return utc_text(seconds, "%Y-%m-%d %H:%M:%S UTC"); }
std::string iso(long long seconds) { return utc_text(seconds, "%Y-%m-%dT%H:%M:%SZ"); }
long long seconds_of_iso(const std::string& text) {
    std::tm parts{};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return static_cast<long long>(timegm(&parts));
}

// Standard error with the time of an OCSP answer left out: two runs ask
// the responder twice.
std::string answer_time_left_out(const std::string& err) {
    static const std::regex answered(R"(\(OCSP answer from (\S+) at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\))");
    return std::regex_replace(err, answered, "(OCSP answer from $1 at <time>)");
}

int listen_on_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
        throw std::runtime_error("listening on 127.0.0.1:" + std::to_string(port));
    }
    return s;
}

bool accepts_on_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0) close(s);
    return ok;
}

// A CA of ten years with key identifiers.
struct Ca {
    RsaKey key = RsaKey::generate();
    NameFields name;
    Bytes der;
    Ca(const std::string& common_name, const Ca* issuer) {
        name.common_name = common_name;
        CertificateTraits traits;
        traits.ca = true;
        traits.days = 3650;
        traits.key_identifiers = true;
        const Ca& signer = issuer != nullptr ? *issuer : *this;
        der = make_certificate(key.pkey(), name, signer.key.pkey(), signer.name, traits);
    }
};

// What the trust folder holds besides the anchor.
enum class Folder {
    root_crl_only,
    leaf_good,
    leaf_revoked,
    leaf_crl_expired,
    leaf_crl_other_key,
    intermediate_revoked
};
// What the tested certificate names, and who answers there.
enum class Online {
    nothing,
    crl_revoked,
    ocsp_good,
    ocsp_revoked,
    ocsp_unknown,
    ocsp_wrong_key,
    ocsp_nobody,
    ocsp_silent
};

// What a case's expectations are made of: the run's own paths and times.
struct Seen {
    std::string folder;      // the trust folder
    std::string leaf_crl;    // the issuing CA's CRL file there
    std::string root_crl;    // the root's
    long long crl_made = 0;  // the CRLs' thisUpdate
    long long answered = 0;  // the OCSP answer's thisUpdate, from the JSON
};

struct Expected {
    std::vector<Finding> findings;
    json chain;  // status, problem, failed_at
    json revocation;
};

struct RevocationCase {
    const char* what;
    Folder folder;
    Online online;
    std::function<Expected(const Seen&)> expect;
};

json at(const char* name, int depth) { return {{"name", name}, {"depth", depth}}; }
json chain_of(const char* status, json problem = nullptr, json failed_at = nullptr) {
    return {{"status", status}, {"problem", std::move(problem)}, {"failed_at", std::move(failed_at)}};
}
json revocation(const char* status, json certificate, json method, json source, json time, json reason) {
    return {{"status", status},
            {"certificate", std::move(certificate)},
            {"method", std::move(method)},
            {"source", std::move(source)},
            {"time", std::move(time)},
            {"reason", std::move(reason)}};
}
const std::string kHealth = "the certificate \"Health\"";

Finding not_revoked(const std::string& answer) {
    return {kHealth + " is not revoked (" + answer + ")", "", "not_revoked"};
}
Finding revoked(const std::string& why) {
    return {kHealth + " is revoked: revoked on 2026-12-01 (" + why + ")", "the certificate is revoked", "revoked"};
}
Finding unknown(const Seen& s, const std::string& folder_says, const std::string& then) {
    return {kHealth + ": revocation unknown: no CRL or OCSP answer (trust folder " + s.folder + ": " + folder_says +
                "; " + then + ")",
            "its revocation is unknown", "revocation_unknown"};
}
Expected unknown_case(const Seen& s, const std::string& folder_says, const std::string& then) {
    return {{unknown(s, folder_says, then)},
            chain_of("trusted"),
            revocation("unknown", at("Health", 0), nullptr, nullptr, nullptr,
                       "trust folder " + s.folder + ": " + folder_says + "; " + then)};
}
Expected revoked_case(const std::string& method, const std::string& source, const std::string& reason) {
    std::string answer = method == "ocsp" ? "OCSP answer from " + source : "CRL " + source;
    return {{revoked(reason + "; " + answer)},
            chain_of("revoked", "certificate revoked", at("Health", 0)),
            revocation("revoked", at("Health", 0), method, source, iso(kRevokedAt), reason)};
}

TEST(Revocation, AnsweredAsItIs) {
    const RevocationCase cases[] = {
        {"the trust folder's CRL: not revoked", Folder::leaf_good, Online::nothing,
         [](const Seen& s) {
             return Expected{{not_revoked("CRL " + s.leaf_crl + " at " + moment(s.crl_made))},
                             chain_of("trusted"),
                             revocation("good", at("Health", 0), "crl", s.leaf_crl, iso(s.crl_made), nullptr)};
         }},
        {"the trust folder's CRL: revoked", Folder::leaf_revoked, Online::nothing,
         [](const Seen& s) { return revoked_case("crl", s.leaf_crl, "key compromise"); }},
        {"an expired CRL", Folder::leaf_crl_expired, Online::nothing,
         [](const Seen& s) { return unknown_case(s, "its CRL: CRL has expired (" + s.leaf_crl + ")", kNamesNoUrl); }},
        {"a CRL signed by another key", Folder::leaf_crl_other_key, Online::nothing,
         [](const Seen& s) {
             return unknown_case(s, "its CRL: CRL signature failure (" + s.leaf_crl + ")", kNamesNoUrl);
         }},
        {"a revoked intermediate", Folder::intermediate_revoked, Online::nothing,
         [](const Seen& s) {
             return Expected{
                 {{"the CA certificate \"Test Issuing CA\" of the chain of " + kHealth +
                       " is revoked: revoked on 2026-12-01 (superseded; CRL " + s.root_crl + ")",
                   "a CA certificate of its chain is revoked", "revoked"}},
                 chain_of("revoked", "certificate revoked", at("Test Issuing CA", 1)),
                 revocation("revoked", at("Test Issuing CA", 1), "crl", s.root_crl, iso(kRevokedAt), "superseded")};
         }},
        {"no CRL, no URL", Folder::root_crl_only, Online::nothing,
         [](const Seen& s) { return unknown_case(s, "no CRL", kNamesNoUrl); }},
        {"a CRL over http: revoked", Folder::root_crl_only, Online::crl_revoked,
         [](const Seen&) { return revoked_case("crl", url(kCrlPort, "/issuing.crl"), "key compromise"); }},
        {"OCSP: good", Folder::root_crl_only, Online::ocsp_good,
         [](const Seen& s) {
             return Expected{{not_revoked("OCSP answer from " + url(kOcspPort) + " at " + moment(s.answered))},
                             chain_of("trusted"),
                             revocation("good", at("Health", 0), "ocsp", url(kOcspPort), iso(s.answered), nullptr)};
         }},
        {"OCSP: revoked", Folder::root_crl_only, Online::ocsp_revoked,
         [](const Seen&) { return revoked_case("ocsp", url(kOcspPort), "key compromise"); }},
        {"OCSP: unknown", Folder::root_crl_only, Online::ocsp_unknown,
         [](const Seen& s) {
             return unknown_case(s, "no CRL", "OCSP " + url(kOcspPort) + ": it does not know the certificate");
         }},
        {"OCSP signed by the wrong key", Folder::root_crl_only, Online::ocsp_wrong_key,
         [](const Seen& s) {
             return unknown_case(s, "no CRL",
                                 "OCSP " + url(kOcspPort) +
                                     ": its answer's signature does not verify (certificate verify error)");
         }},
        {"OCSP responder not there", Folder::root_crl_only, Online::ocsp_nobody,
         [](const Seen& s) {
             return unknown_case(s, "no CRL", "OCSP " + url(kNobodyPort) + ": connect timeout (within 4 s)");
         }},
        {"OCSP responder slower than the limit", Folder::root_crl_only, Online::ocsp_silent,
         [](const Seen& s) {
             return unknown_case(s, "no CRL", "OCSP " + url(kSilentPort) + ": transfer timeout (within 4 s)");
         }},
    };
    Ca root("Test Root", nullptr);
    Ca issuing("Test Issuing CA", &root);
    Ca stranger("Test Stranger", nullptr);
    long long now = static_cast<long long>(std::time(nullptr));

    for (const RevocationCase& c : cases) {
        SCOPED_TRACE(c.what);
        TokenFolder folder;
        Token token = folder.add_token("health");
        RsaKey key = token.add_rsa_key_pair({0x01});
        CertificateTraits traits;
        traits.key_identifiers = true;
        switch (c.online) {
        case Online::nothing: break;
        case Online::crl_revoked:
            traits.extensions = {{NID_crl_distribution_points, "URI:" + url(kCrlPort, "/issuing.crl")}};
            break;
        case Online::ocsp_nobody: traits.extensions = {{NID_info_access, "OCSP;URI:" + url(kNobodyPort)}}; break;
        case Online::ocsp_silent: traits.extensions = {{NID_info_access, "OCSP;URI:" + url(kSilentPort)}}; break;
        default: traits.extensions = {{NID_info_access, "OCSP;URI:" + url(kOcspPort)}}; break;
        }
        Bytes der = make_certificate(key.pkey(), {.common_name = "Health"}, issuing.key.pkey(), issuing.name, traits);
        add_certificate(token, CertificateObject{.label = "Issuing CA",
                                                 .id = {0x09},
                                                 .value = issuing.der,
                                                 .extra_attributes = {attr_ulong(CKA_CERTIFICATE_CATEGORY, 2)}});
        add_certificate(token, "Health", {0x01}, der);

        // The trust folder: the anchor by its hashed link, the CRLs by theirs.
        std::filesystem::path certs = folder.path() / "certs";
        std::filesystem::create_directory(certs);
        folder.write_file("certs/" + subject_hash(root.der) + ".0", certificate_pem(root.der));
        Seen seen;
        seen.folder = certs.string();
        seen.crl_made = now - 3600;
        seen.root_crl = (certs / (subject_hash(root.der) + ".r0")).string();
        seen.leaf_crl = (certs / (subject_hash(issuing.der) + ".r0")).string();
        std::vector<CrlEntry> by_root;
        if (c.folder == Folder::intermediate_revoked)
            by_root.push_back({issuing.der, kRevokedAt, CRL_REASON_SUPERSEDED});
        write_binary_file(seen.root_crl,
                          crl_pem(make_crl(root.key.pkey(), root.name, by_root, seen.crl_made, now + 86400)));
        const std::vector<CrlEntry> revoked_leaf = {{der, kRevokedAt, CRL_REASON_KEY_COMPROMISE}};
        switch (c.folder) {
        case Folder::root_crl_only: break;
        case Folder::leaf_good:
        case Folder::intermediate_revoked:
            write_binary_file(seen.leaf_crl,
                              crl_pem(make_crl(issuing.key.pkey(), issuing.name, {}, seen.crl_made, now + 86400)));
            break;
        case Folder::leaf_revoked:
            write_binary_file(seen.leaf_crl, crl_pem(make_crl(issuing.key.pkey(), issuing.name, revoked_leaf,
                                                              seen.crl_made, now + 86400)));
            break;
        case Folder::leaf_crl_expired:
            write_binary_file(seen.leaf_crl,
                              crl_pem(make_crl(issuing.key.pkey(), issuing.name, {}, now - 7 * 86400, now - 86400)));
            break;
        case Folder::leaf_crl_other_key:
            write_binary_file(seen.leaf_crl,
                              crl_pem(make_crl(stranger.key.pkey(), issuing.name, {}, seen.crl_made, now + 86400)));
            break;
        }

        // The servers of the case, on the sandbox's loopback.
        std::optional<Daemon> server;
        int silent = -1;
        std::filesystem::path served = folder.path() / "served";
        std::filesystem::create_directory(served);
        if (c.online == Online::crl_revoked) {
            Bytes crl = make_crl(issuing.key.pkey(), issuing.name, revoked_leaf, seen.crl_made, now + 86400);
            write_binary_file(served / "issuing.crl", std::string(crl.begin(), crl.end()));
            server.emplace("http.server",
                           std::vector<std::string>{"python3", "-m", "http.server", std::to_string(kCrlPort), "--bind",
                                                    "127.0.0.1", "--directory", served.string()},
                           DaemonOptions::logging_to(folder.path() / "http.log"));
            server->wait_until([] { return accepts_on_loopback(kCrlPort); }, "the CRL's http server");
        }
        if (c.online == Online::ocsp_good || c.online == Online::ocsp_revoked || c.online == Online::ocsp_unknown ||
            c.online == Online::ocsp_wrong_key) {
            std::string index;
            std::string subject = "/CN=Health";
            if (c.online == Online::ocsp_good || c.online == Online::ocsp_wrong_key) {
                index =
                    "V\t" + std::string("491231235959Z") + "\t\t" + serial_hex(der) + "\tunknown\t" + subject + "\n";
            } else if (c.online == Online::ocsp_revoked) {
                index = "R\t491231235959Z\t261201000000Z,keyCompromise\t" + serial_hex(der) + "\tunknown\t" + subject +
                        "\n";
            }
            folder.write_file("served/index.txt", index);
            const Ca& signer = c.online == Online::ocsp_wrong_key ? stranger : issuing;
            folder.write_file("served/signer.pem", certificate_pem(signer.der));
            signer.key.write_private_key_pem(served, "signer.key");
            folder.write_file("served/ca.pem", certificate_pem(issuing.der));
            server.emplace("openssl ocsp",
                           std::vector<std::string>{
                               "openssl", "ocsp", "-index", (served / "index.txt").string(), "-port",
                               std::to_string(kOcspPort), "-rsigner", (served / "signer.pem").string(), "-rkey",
                               (served / "signer.key").string(), "-CA", (served / "ca.pem").string(), "-ignore_err"},
                           DaemonOptions::logging_to(folder.path() / "ocsp.log"));
            // Ready when it says so: a connection to see whether it listens
            // would keep it (it serves one at a time, and waits on that one).
            std::filesystem::path log = folder.path() / "ocsp.log";
            server->wait_until(
                [&] {
                    if (!std::filesystem::exists(log)) return false;
                    Bytes said = read_binary_file(log);
                    return std::string(said.begin(), said.end()).find("waiting for OCSP client connections") !=
                           std::string::npos;
                },
                "the OCSP responder");
        }
        // Takes the connection into its backlog and never answers.
        if (c.online == Online::ocsp_silent) silent = listen_on_loopback(kSilentPort);

        EnvOverrides env = {{"SSL_CERT_FILE", (folder.path() / "no-bundle.pem").string()},
                            {"SSL_CERT_DIR", certs.string()},
                            {"SIGNPROBE_PIN", token.user_pin()}};
        RunResult j = run_process({SIGNPROBE_BINARY, "--json"}, env_overrides(folder.env(), env));
        json doc = json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << j.out << j.err;
        json chain = doc["certificates"][0]["chain"];
        if (chain["revocation"]["time"].is_string()) seen.answered = seconds_of_iso(chain["revocation"]["time"]);
        Expected e = c.expect(seen);
        json expected_chain = e.chain;
        expected_chain["out_of_date"] = json::array();
        expected_chain["revocation"] = e.revocation;
        EXPECT_EQ(chain, expected_chain);
        json said = json::array();
        for (const Finding& f : e.findings) said.push_back({{"reason", f.reason}, {"words", f.line}});
        EXPECT_EQ(doc["tests"][0]["verdict"]["findings"], said);
        EXPECT_EQ(j.err, Tested("Health", "health", e.findings).signed_ok());

        // The default run says the same; a responder answers it anew, at
        // its own second.
        RunResult r = run(folder, token.user_pin().c_str(), env);
        EXPECT_EQ(answer_time_left_out(r.err), answer_time_left_out(j.err));
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        if (silent >= 0) close(silent);
    }
}

// SIGNPROBE_REVOCATION=local asks nothing online; off checks nothing.
TEST(Revocation, TheSettingChoosesHowFar) {
    Ca root("Test Root", nullptr);
    Ca issuing("Test Issuing CA", &root);
    TokenFolder folder;
    Token token = folder.add_token("health");
    RsaKey key = token.add_rsa_key_pair({0x01});
    CertificateTraits traits;
    traits.key_identifiers = true;
    // Nobody listens there: a fetch would be said.
    traits.extensions = {{NID_info_access, "OCSP;URI:" + url(kNobodyPort)}};
    Bytes der = make_certificate(key.pkey(), {.common_name = "Health"}, issuing.key.pkey(), issuing.name, traits);
    add_certificate(token, CertificateObject{.label = "Issuing CA",
                                             .id = {0x09},
                                             .value = issuing.der,
                                             .extra_attributes = {attr_ulong(CKA_CERTIFICATE_CATEGORY, 2)}});
    add_certificate(token, "Health", {0x01}, der);
    std::filesystem::path certs = folder.path() / "certs";
    std::filesystem::create_directory(certs);
    folder.write_file("certs/" + subject_hash(root.der) + ".0", certificate_pem(root.der));
    EnvOverrides env = {{"SSL_CERT_FILE", (folder.path() / "no-bundle.pem").string()},
                        {"SSL_CERT_DIR", certs.string()}};

    env["SIGNPROBE_REVOCATION"] = "local";
    RunResult local = run(folder, token.user_pin().c_str(), env);
    EXPECT_EQ(local.err, Tested("Health", "health",
                                {{kHealth + ": revocation unknown: no CRL or OCSP answer (trust folder " +
                                      certs.string() + ": no CRL; nothing asked online (SIGNPROBE_REVOCATION=local))",
                                  "its revocation is unknown", "revocation_unknown"}})
                             .signed_ok());
    env["SIGNPROBE_REVOCATION"] = "off";
    RunResult off = run(folder, token.user_pin().c_str(), env);
    EXPECT_EQ(off.err, Tested("Health", "health", {}).signed_ok());
}

}  // namespace
