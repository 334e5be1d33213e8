// The tested certificate's health, as standard error tells it before the
// verdict and names it in it: validity, key usage, and the chain to a trust
// anchor of this machine. OpenSSL's trust store is the test's own here
// (SSL_CERT_FILE, an empty SSL_CERT_DIR), so no anchor of the machine plays.
// A finding changes no exit status and nothing on standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>

#include "report_text.h"
#include "support/files.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/token_tools.h"
#include "support/softhsm_fixture.h"
#include "support/temp_folder.h"

namespace {

using namespace sptest;
using namespace report;

// 2020-03-01 and 2099-01-01, 00:00:00 UTC.
constexpr long long kMarch2020 = 1583020800;
constexpr long long kYear2099 = 4070908800;

struct Case {
    const char* what;
    CertificateTraits traits;
    enum Issuer { self, anchor, through_token, unknown_ca } issuer;
    std::vector<Finding> findings;  // of the certificate "Health"
};

// Filled member by member: GCC 12's optimiser takes the string of a
// designated initializer that also sets both dates for uninitialised.
CertificateTraits expired_for_key_agreement() {
    CertificateTraits traits;
    traits.not_before = kMarch2020 - 86400;
    traits.not_after = kMarch2020;
    traits.key_usage = "keyAgreement";
    return traits;
}

TEST(Health, FindingsAreNamedBeforeAndInTheVerdict) {
    const Case cases[] = {
        {"valid and chained to an anchor", {}, Case::anchor, {}},
        {"chained through an authority on the token", {}, Case::through_token, {}},
        {"expired",
         {.not_before = kMarch2020 - 86400, .not_after = kMarch2020},
         Case::anchor,
         {expired("Health", "2020-03-01", "Test Root")}},
        {"not yet valid",
         {.not_before = kYear2099, .not_after = kYear2099 + 86400},
         Case::anchor,
         {not_yet_valid("Health", "2099-01-01", "Test Root")}},
        // At noon UTC: a date read in a time zone far from UTC (the suite's
        // FarTimeZone runs) falls on the day before or after.
        {"expired at noon",
         {.not_before = kMarch2020 - 86400, .not_after = kMarch2020 + 43200},
         Case::anchor,
         {expired("Health", "2020-03-01", "Test Root")}},
        {"not yet valid until noon",
         {.not_before = kYear2099 + 43200, .not_after = kYear2099 + 2 * 86400},
         Case::anchor,
         {not_yet_valid("Health", "2099-01-01", "Test Root")}},
        {"a key usage without digitalSignature",
         {.key_usage = "keyEncipherment"},
         Case::anchor,
         {no_signing_usage("Health")}},
        {"nonRepudiation alone signs", {.key_usage = "nonRepudiation"}, Case::anchor, {}},
        {"digitalSignature", {.key_usage = "digitalSignature,keyEncipherment"}, Case::anchor, {}},
        {"self-signed", {}, Case::self, {unchained("Health")}},
        {"an issuer this machine does not know",
         {},
         Case::unknown_ca,
         {unchained("Health", kNoLocalIssuer, "Elsewhere CA")}},
        {"expired, not for signatures and unchained",
         expired_for_key_agreement(),
         Case::unknown_ca,
         {expired("Health", "2020-03-01", "Elsewhere CA"), no_signing_usage("Health"),
          unchained("Health", kNoLocalIssuer, "Elsewhere CA")}},
    };
    Authority root("Test Root");
    Authority middle("Test Issuing CA", &root);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenFolder folder;
        Token token = folder.add_token("health");
        RsaKey key = token.add_rsa_key_pair({0x01});
        NameFields subject{.common_name = "Health"};
        Bytes der;
        switch (c.issuer) {
        case Case::self: der = make_certificate(key.pkey(), subject, key.pkey(), subject, c.traits); break;
        case Case::anchor: der = make_certificate(key.pkey(), subject, root.key.pkey(), root.name, c.traits); break;
        case Case::through_token:
            der = make_certificate(key.pkey(), subject, middle.key.pkey(), middle.name, c.traits);
            // An authority the token marks as one: out of the store, still an intermediate.
            add_certificate(token, CertificateObject{.label = "Issuing CA",
                                                     .id = {0x09},
                                                     .value = middle.der,
                                                     .extra_attributes = {attr_ulong(CKA_CERTIFICATE_CATEGORY, 2)}});
            break;
        case Case::unknown_ca: {
            RsaKey other = RsaKey::generate();
            der = make_certificate(key.pkey(), subject, other.pkey(), {.common_name = "Elsewhere CA"}, c.traits);
            break;
        }
        }
        add_certificate(token, "Health", {0x01}, der);
        std::filesystem::path anchors = folder.write_file("anchors.pem", certificate_pem(root.der));
        std::filesystem::create_directory(folder.path() / "no-anchors");
        RunResult r = run(folder, token.user_pin().c_str(),
                          {{"SSL_CERT_FILE", anchors.string()}, {"SSL_CERT_DIR", (folder.path() / "no-anchors").string()}});
        std::string key_part = key_lines(token, {0x01}, 1);
        Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
        EXPECT_EQ(r.out, block("Health", der.size(), key_part) + first("Health", key_part, 1) + kAcquire +
                             pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
        // A chain that reaches the anchor has its revocation checked: no CRL, no URL.
        std::vector<Finding> findings = c.findings;
        if (c.issuer == Case::anchor || c.issuer == Case::through_token) {
            findings.push_back(revocation_unknown("Health", (folder.path() / "no-anchors").string()));
        }
        EXPECT_EQ(r.err, Tested("Health", "health", findings).signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(verify_sha1_rsa_signature(der, "abc", dumped_signature(r.out)));
    }
}

// A failing run names the findings too, after its reason.
TEST(Health, AFailedRunNamesThemAfterItsReason) {
    TokenFolder folder;
    Token token = folder.add_token("health");
    RsaKey key = token.add_rsa_key_pair({0x01});
    NameFields subject{.common_name = "Health"};
    CertificateTraits traits;
    traits.not_before = kYear2099;
    traits.not_after = kYear2099 + 86400;
    Bytes der = make_certificate(key.pkey(), subject, key.pkey(), subject, traits);
    add_certificate(token, "Health", {0x01}, der);
    RunResult r = run(folder, "9999");
    EXPECT_EQ(r.err,
              Tested("Health", "health", {not_yet_valid("Health", "2099-01-01", kSelfSigner), unchained("Health")})
                  .wrong_pin_end("wrong PIN, few tries left", kFewTries));
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace

namespace {

// A folder of hashed links as `openssl rehash` makes them, one for each
// certificate given, and a bundle file: in the folder or beside it.
void link_by_subject_hash(const std::filesystem::path& folder, const std::string& file, const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x.get()));
    std::filesystem::create_symlink(file, folder / name);
}

// The trust store's folder may answer alone where it holds a link for each
// certificate of the bundle: an anchor of the bundle that has no link still
// counts, and one found by its link alone does too.
TEST(Health, AnchorsOfTheBundleAndOfTheFolderBothCount) {
    Authority root("Test Root");
    Authority other("Other Root");

    struct Layout {
        const char* what;
        bool root_in_bundle, root_linked, bundle_in_folder;
        std::vector<Finding> findings;
    };
    const Layout layouts[] = {
        {"a link for each certificate of the bundle, which lies in the folder", true, true, true, {}},
        {"the bundle's anchor has no link", true, false, true, {}},
        {"the anchor is linked alone, the bundle beside the folder", false, true, false, {}},
        {"the anchor nowhere", false, false, true, {unchained("Health", kNoLocalIssuer, "Test Root")}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        TokenFolder folder;
        Token token = folder.add_token("health");
        RsaKey key = token.add_rsa_key_pair({0x01});
        Bytes der = make_certificate(key.pkey(), {.common_name = "Health"}, root.key.pkey(), root.name, CertificateTraits{});
        add_certificate(token, "Health", {0x01}, der);
        std::filesystem::path certs = folder.path() / "certs";
        std::filesystem::create_directory(certs);
        folder.write_file("certs/other.pem", certificate_pem(other.der));
        link_by_subject_hash(certs, "other.pem", other.der);
        folder.write_file("certs/root.pem", certificate_pem(root.der));
        if (l.root_linked) link_by_subject_hash(certs, "root.pem", root.der);
        std::string bundle = certificate_pem(other.der) + (l.root_in_bundle ? certificate_pem(root.der) : "");
        std::filesystem::path file = folder.write_file(l.bundle_in_folder ? "certs/bundle.pem" : "bundle.pem", bundle);
        RunResult r =
            run(folder, token.user_pin().c_str(), {{"SSL_CERT_FILE", file.string()}, {"SSL_CERT_DIR", certs.string()}});
        std::vector<Finding> findings = l.findings;
        if (findings.empty()) findings.push_back(revocation_unknown("Health", certs.string()));
        EXPECT_EQ(r.err, Tested("Health", "health", findings).signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
}

}  // namespace

namespace {
// The chain's cases: their json is nlohmann's (the tests below name a run json).
namespace chain_cases {

using nlohmann::json;

CertificateTraits ca_traits() {
    CertificateTraits traits;
    traits.ca = true;
    return traits;
}

// The chain's own certificates, as OpenSSL builds and checks the path: the
// anchor in the trust store (the test's SSL_CERT_FILE), the intermediates
// as authorities on the token (left out of the store) or on another token.
struct ChainCase {
    const char* what;
    // Makes the CA certificates of the case: the anchor, then the authorities
    // for the tokens, and the certificate "Health"'s issuer (its key and the
    // name the certificate names it by).
    std::function<void(std::vector<Authority>& cas, std::vector<Bytes>& on_token, const Authority*& issuer,
                       NameFields& issuer_name)>
        make;
    std::vector<Finding> findings;  // before the revocation's
    json chain;                     // the JSON's chain object of "Health", but its revocation
    bool on_other_token = false;
};

// Where the check fails: the certificate of the chain and its place.
json at(const char* name, int depth) { return {{"name", name}, {"depth", depth}}; }

json chain_json(const char* status, const char* problem = nullptr, json failed_at = nullptr,
                json out_of_date = json::array()) {
    return {{"status", status},
            {"problem", problem == nullptr ? json(nullptr) : json(problem)},
            {"failed_at", std::move(failed_at)},
            {"out_of_date", std::move(out_of_date)}};
}

// A CA certificate of the chain out of its dates, as the JSON lists it.
json out_of_date(const char* name, int depth, const char* not_before, const char* not_after) {
    return json::array({{{"name", name}, {"depth", depth}, {"not_before", not_before}, {"not_after", not_after}}});
}

// The revocation of "Health" with no CRL in the trust folder and no URL.
json unknown_revocation(const std::string& trust_folder) {
    return {{"status", "unknown"}, {"certificate", at("Health", 0)},
            {"method", nullptr},   {"source", nullptr},
            {"time", nullptr},     {"reason", "trust folder " + trust_folder + ": no CRL; " + kNamesNoUrl}};
}

// 2020-03-01 and 2020-01-01.
constexpr long long kJanuary2020 = 1577836800;

TEST(Health, TheChainIsOpenSslsAnswer) {
    using Cas = std::vector<Authority>;
    using Token_ = std::vector<Bytes>;
    auto plain = [](Cas& cas, Token_& on_token, const Authority*& issuer, NameFields& issuer_name) {
        cas.emplace_back(NameFields{.common_name = "Test Root"}, ca_traits());
        cas.emplace_back(NameFields{.common_name = "Test Issuing CA"}, ca_traits(), &cas[0]);
        on_token.push_back(cas[1].der);
        issuer = &cas[1];
        issuer_name = cas[1].name;
    };
    // The intermediate's own traits, issued by the anchor.
    auto intermediate = [](CertificateTraits traits, NameFields subject = {.common_name = "Test Issuing CA"}) {
        return [traits, subject](Cas& cas, Token_& on_token, const Authority*& issuer, NameFields& issuer_name) {
            cas.emplace_back(NameFields{.common_name = "Test Root"}, ca_traits());
            cas.emplace_back(subject, traits, &cas[0]);
            on_token.push_back(cas[1].der);
            issuer = &cas[1];
            issuer_name = cas[1].name;
        };
    };
    CertificateTraits expired_ca = ca_traits();
    expired_ca.not_before = kJanuary2020;
    expired_ca.not_after = kMarch2020;
    CertificateTraits future_ca = ca_traits();
    future_ca.not_before = kYear2099;
    future_ca.not_after = kYear2099 + 86400;
    CertificateTraits not_a_ca;
    not_a_ca.key_usage = "digitalSignature";
    not_a_ca.key_identifiers = true;
    CertificateTraits explicit_policy = ca_traits();
    explicit_policy.extensions = {{NID_policy_constraints, "critical,requireExplicitPolicy:0"}};
    CertificateTraits mail_only = ca_traits();
    mail_only.extensions = {{NID_name_constraints, "critical,permitted;email:.example.org"}};

    const std::string issuing = "the certificate \"Health\"";
    const ChainCase cases[] = {
        {"an intermediate on the token", plain, {}, chain_json("trusted")},
        {"an intermediate on another token of the store", plain, {}, chain_json("trusted"), true},
        {"the issuer's name in another string type, case and spacing",
         [](Cas& cas, Token_& on_token, const Authority*& issuer, NameFields& issuer_name) {
             cas.emplace_back(NameFields{.common_name = "Test Root"}, ca_traits());
             cas.emplace_back(NameFields{.common_name = "Test Issuing CA", .string_type = V_ASN1_PRINTABLESTRING},
                              ca_traits(), &cas[0]);
             on_token.push_back(cas[1].der);
             issuer = &cas[1];
             issuer_name = {.common_name = "test  ISSUING ca", .string_type = V_ASN1_BMPSTRING};
         },
         {},
         chain_json("trusted")},
        {"a key rollover: the new key certified by the old one, and the old by the new",
         [](Cas& cas, Token_& on_token, const Authority*& issuer, NameFields& issuer_name) {
             cas.reserve(3);
             cas.emplace_back(NameFields{.common_name = "Test Root"}, ca_traits());  // the old key, the anchor
             Authority& old_root = cas[0];
             cas.emplace_back(NameFields{.common_name = "Test Root"}, ca_traits(), &old_root);
             Authority& new_root = cas[1];  // new key, certified by the old one
             // The old key certified by the new one: self-issued too, and no use here.
             CertificateTraits traits = ca_traits();
             traits.key_identifiers = true;
             traits.days = 3650;
             Bytes old_by_new =
                 make_certificate(old_root.key.pkey(), old_root.name, new_root.key.pkey(), new_root.name, traits);
             on_token.push_back(old_by_new);
             on_token.push_back(new_root.der);
             issuer = &new_root;
             issuer_name = new_root.name;
         },
         {},
         chain_json("trusted")},
        {"an expired intermediate",
         intermediate(expired_ca),
         {{"the CA certificate \"Test Issuing CA\" of the chain of " + issuing +
               " expired on 2020-03-01 (valid from 2020-01-01 to 2020-03-01)",
           "a CA certificate of its chain expired on 2020-03-01", "ca_expired"}},
         chain_json("expired", "certificate has expired", at("Test Issuing CA", 1),
                    out_of_date("Test Issuing CA", 1, "2020-01-01T00:00:00Z", "2020-03-01T00:00:00Z"))},
        {"an intermediate not yet valid",
         intermediate(future_ca),
         {{"the CA certificate \"Test Issuing CA\" of the chain of " + issuing +
               " is not valid before 2099-01-01 (valid from 2099-01-01 to 2099-01-02)",
           "a CA certificate of its chain is not valid before 2099-01-01", "ca_not_yet_valid"}},
         chain_json("not_yet_valid", "certificate is not yet valid", at("Test Issuing CA", 1),
                    out_of_date("Test Issuing CA", 1, "2099-01-01T00:00:00Z", "2099-01-02T00:00:00Z"))},
        {"an issuer on the token that is no CA",
         intermediate(not_a_ca),
         {{issuing + " does not chain to a trust anchor of this machine: \"Test Issuing CA\" of its chain is no CA "
                     "that may issue certificates (invalid CA certificate)",
           "an issuer of the certificate's chain is not a CA", "invalid_ca"}},
         chain_json("invalid_ca", "invalid CA certificate", at("Test Issuing CA", 1))},
        {"an anchor that allows no CA below it",
         [](Cas& cas, Token_& on_token, const Authority*& issuer, NameFields& issuer_name) {
             CertificateTraits root = ca_traits();
             root.basic_constraints = "critical,CA:TRUE,pathlen:0";
             cas.emplace_back(NameFields{.common_name = "Test Root"}, root);
             cas.emplace_back(NameFields{.common_name = "Test Policy CA"}, ca_traits(), &cas[0]);
             cas.emplace_back(NameFields{.common_name = "Test Issuing CA"}, ca_traits(), &cas[1]);
             on_token.push_back(cas[1].der);
             on_token.push_back(cas[2].der);
             issuer = &cas[2];
             issuer_name = cas[2].name;
         },
         {{issuing + "'s chain is longer than \"Test Root\"'s path length constraint allows (path length "
                     "constraint exceeded)",
           "the certificate's chain breaks a path length constraint", "path_length"}},
         chain_json("path_length", "path length constraint exceeded", at("Test Root", 3))},
        {"a name outside the intermediate's name constraints",
         intermediate(mail_only),
         {{issuing + " breaks the name constraints of its chain (permitted subtree violation)",
           "the certificate breaks a name constraint of its chain", "name_constraints"}},
         chain_json("name_constraints", "permitted subtree violation", at("Health", 0))},
        {"an intermediate that requires an explicit policy none of the chain has",
         intermediate(explicit_policy),
         {{issuing + " fails the certificate policies of its chain (no explicit policy)",
           "the certificate fails its chain's certificate policies", "policy"}},
         chain_json("policy", "no explicit policy")},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        Cas cas;
        cas.reserve(4);
        Token_ on_token;
        const Authority* issuer = nullptr;
        NameFields issuer_name;
        c.make(cas, on_token, issuer, issuer_name);
        // The key rollover's order on the token is SoftHSM2's, by address:
        // each case is written twice, its authorities in both orders.
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(reversed ? "authorities written in reverse" : "authorities written in order");
            TokenFolder folder;
            Token token = folder.add_token("health");
            std::optional<Token> other;
            if (c.on_other_token) other.emplace(folder.add_token("authorities"));
            RsaKey key = token.add_rsa_key_pair({0x01});
            CertificateTraits traits;
            traits.key_identifiers = true;
            NameFields subject{.common_name = "Health", .email_address = "health@example.com"};
            Bytes der = make_certificate(key.pkey(), subject, issuer->key.pkey(), issuer_name, traits);
            std::vector<Bytes> authorities = on_token;
            if (reversed) std::reverse(authorities.begin(), authorities.end());
            unsigned char id = 0x10;
            for (const Bytes& authority : authorities) {
                add_certificate(other ? *other : token,
                                CertificateObject{.label = "CA",
                                                  .id = {id++},
                                                  .value = authority,
                                                  .extra_attributes = {attr_ulong(CKA_CERTIFICATE_CATEGORY, 2)}});
            }
            add_certificate(token, "Health", {0x01}, der);
            std::filesystem::path anchors = folder.write_file("anchors.pem", certificate_pem(cas[0].der));
            std::filesystem::create_directory(folder.path() / "no-anchors");
            EnvOverrides env = {{"SSL_CERT_FILE", anchors.string()},
                                {"SSL_CERT_DIR", (folder.path() / "no-anchors").string()},
                                {"SIGNPROBE_PIN", token.user_pin()}};
            // OpenSSL's policy check leaks a policy constraint it decodes
            // (tests/lsan.supp): its frames show only when unwound slowly.
            unwind_into_module_frames(env);
            RunResult r = run(folder, token.user_pin().c_str(), env);
            std::string trust_folder = (folder.path() / "no-anchors").string();
            std::vector<Finding> findings = c.findings;
            findings.push_back(revocation_unknown("Health", trust_folder));
            EXPECT_EQ(r.err, Tested("Health", "health", findings).signed_ok());
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            RunResult j = run_process({SIGNPROBE_BINARY, "--json"}, env_overrides(folder.env(), env));
            json doc = json::parse(j.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << j.out;
            json chain = c.chain;
            chain["revocation"] = unknown_revocation(trust_folder);
            EXPECT_EQ(doc["certificates"][0]["chain"], chain);
            json said = json::array();
            for (const Finding& f : findings) said.push_back({{"reason", f.reason}, {"words", f.line}});
            EXPECT_EQ(doc["tests"][0]["verdict"]["findings"], said);
            EXPECT_EQ(j.err, r.err);
        }
    }
}

}  // namespace chain_cases
}  // namespace

namespace {

// The certificate with its serial's first byte made 0: a non-minimal
// INTEGER (DER allows a leading zero byte only before one of 0x80 and up),
// which OpenSSL refuses to read. The serial is found after the version.
Bytes with_non_minimal_serial(Bytes der) {
    // SEQUENCE, tbsCertificate SEQUENCE, each with a long length of two bytes.
    std::size_t at = 4 + 4;
    const Bytes version = {0xA0, 0x03, 0x02, 0x01, 0x02};
    if (!std::equal(version.begin(), version.end(), der.begin() + static_cast<std::ptrdiff_t>(at))) return {};
    at += version.size();
    if (der[at] != 0x02 || der[at + 1] < 2 || der[at + 3] >= 0x80) return {};
    der[at + 2] = 0x00;
    return der;
}

// The certificate with the bit string in its key usage extension tagged
// as an octet string: the extension is there, and cannot be decoded.
Bytes with_malformed_key_usage(Bytes der) {
    const Bytes key_usage = {0x06, 0x03, 0x55, 0x1D, 0x0F};
    auto found = std::search(der.begin(), der.end(), key_usage.begin(), key_usage.end());
    if (found == der.end()) return {};
    std::size_t at = static_cast<std::size_t>(found - der.begin()) + key_usage.size();
    if (der[at] == 0x01) at += 3;  // critical
    if (der[at] != 0x04 || der[at + 2] != 0x03) return {};
    der[at + 2] = 0x04;
    return der;
}

// A value OpenSSL cannot read as a certificate is listed as it is, and not
// signed with: the key is not opened, and the verdict says why.
TEST(Health, AnUnreadableCertificateIsNotSignedWith) {
    TokenFolder folder;
    Token token = folder.add_token("health");
    RsaKey key = token.add_rsa_key_pair({0x01});
    Bytes der;
    for (int tries = 0; der.empty() && tries < 16; ++tries) {
        der = with_non_minimal_serial(make_self_signed_certificate(key, {.common_name = "Health"}));
    }
    ASSERT_FALSE(der.empty());
    add_certificate(token, "Unreadable", {0x01}, der);
    RunResult r = run(folder, token.user_pin().c_str());
    std::string key_part = key_lines(token, {0x01}, 1);
    EXPECT_EQ(r.out, block("Unreadable", der.size(), key_part) + first("Unreadable", key_part, 1) + kAcquire +
                         "error with cryptacquirecertificate...");
    EXPECT_EQ(r.err,
              "signprobe: verdict: \"Unreadable\" on token \"health\": not signed: the certificate cannot be "
              "read (OpenSSL: illegal padding), so its key is not used\n");
    EXPECT_EQ(r.exit_code, 1);

    RunResult json =
        run_process({SIGNPROBE_BINARY, "--json"}, env_overrides(folder.env(), {{"SIGNPROBE_PIN", token.user_pin()}}));
    EXPECT_NE(json.out.find("\"reason\": \"certificate_unreadable\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"step\": \"present_pin\""), std::string::npos) << json.out;
    RunResult valid = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, {}, json.out);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << json.out;
    EXPECT_EQ(json.exit_code, 1);
}

// A critical key usage extension that cannot be decoded is a finding of its
// own: the certificate is for no use, not for every use as without one.
// (The tests' certificates mark their key usage critical.)
TEST(Health, AMalformedKeyUsageIsAFinding) {
    TokenFolder folder;
    Token token = folder.add_token("health");
    RsaKey key = token.add_rsa_key_pair({0x01});
    CertificateTraits traits;
    traits.key_usage = "digitalSignature";
    Bytes der = with_malformed_key_usage(
        make_certificate(key.pkey(), {.common_name = "Health"}, key.pkey(), {.common_name = "Health"}, traits));
    ASSERT_FALSE(der.empty());
    add_certificate(token, "Health", {0x01}, der);
    RunResult r = run(folder, token.user_pin().c_str());
    // Not recognised as self-signed by the chain check either (its
    // extensions are invalid), though it names itself as its issuer.
    EXPECT_EQ(r.err,
              "signprobe: the certificate \"Health\"'s key usage extension cannot be decoded, and it is critical: "
              "the certificate is fit for no use\n"
              "signprobe: the certificate \"Health\" does not chain to a trust anchor of this machine (unable to "
              "get local issuer certificate)\n"
              // Its issuer's name is its own: the authority it lacks is itself.
              "signprobe: the certificate \"Health\" is its own authority: if it is one to trust, it goes in "
              "/usr/local/share/ca-certificates (as a .crt file), then run update-ca-certificates\n"
              "signprobe: verdict: \"Health\" on token \"health\": signed, and the signature verifies with the "
              "certificate, but the certificate's key usage cannot be read and the certificate does not chain "
              "to a trust anchor of this machine\n");
    EXPECT_EQ(r.exit_code, 0) << r.describe();

    RunResult json =
        run_process({SIGNPROBE_BINARY, "--json"}, env_overrides(folder.env(), {{"SIGNPROBE_PIN", token.user_pin()}}));
    RunResult valid = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, {}, json.out);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << json.out;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["certificates"][0]["key_usage"], nlohmann::json({{"malformed", true}, {"critical", true}}));
    EXPECT_EQ(doc["tests"][0]["verdict"]["findings"][0],
              nlohmann::json({{"reason", "key_usage"},
                              {"words",
                               "the certificate \"Health\"'s key usage extension cannot be decoded, and it "
                               "is critical: the certificate is fit for no use"}}));
    EXPECT_EQ(json.exit_code, 0);
}

}  // namespace
