// The tested certificate's health, as standard error tells it before the
// verdict and names it in it: validity, key usage, and the chain to a trust
// anchor of this machine. OpenSSL's trust store is the test's own here
// (SSL_CERT_FILE, an empty SSL_CERT_DIR), so no anchor of the machine plays.
// A finding changes no exit status and nothing on standard output.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "report_text.h"
#include "support/files.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"
#include "support/temp_folder.h"

namespace {

using namespace sptest;
using namespace report;

// 2020-03-01 and 2099-01-01, 00:00:00 UTC.
constexpr long long kMarch2020 = 1583020800;
constexpr long long kYear2099 = 4070908800;

std::string pem_of(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), x.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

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

// A CA certificate of ten years: self-signed, or issued by `issuer`.
struct Authority {
    RsaKey key = RsaKey::generate();
    NameFields name;
    Bytes der;

    explicit Authority(const std::string& common_name, const Authority* issuer = nullptr) {
        name.common_name = common_name;
        CertificateTraits traits;
        traits.ca = true;
        traits.days = 3650;
        const Authority& signer = issuer != nullptr ? *issuer : *this;
        der = make_certificate(key.pkey(), name, signer.key.pkey(), signer.name, traits);
    }
};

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
        std::filesystem::path anchors = folder.write_file("anchors.pem", pem_of(root.der));
        std::filesystem::create_directory(folder.path() / "no-anchors");
        RunResult r = run(folder, token.user_pin().c_str(),
                          {{"SSL_CERT_FILE", anchors.string()}, {"SSL_CERT_DIR", (folder.path() / "no-anchors").string()}});
        std::string key_part = key_lines(token, {0x01}, 1);
        Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
        EXPECT_EQ(r.out, block("Health", der.size(), key_part) + first("Health", key_part, 1) + kAcquire +
                             pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
        EXPECT_EQ(r.err, Tested("Health", "health", c.findings).signed_ok());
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
        folder.write_file("certs/other.pem", pem_of(other.der));
        link_by_subject_hash(certs, "other.pem", other.der);
        folder.write_file("certs/root.pem", pem_of(root.der));
        if (l.root_linked) link_by_subject_hash(certs, "root.pem", root.der);
        std::string bundle = pem_of(other.der) + (l.root_in_bundle ? pem_of(root.der) : "");
        std::filesystem::path file = folder.write_file(l.bundle_in_folder ? "certs/bundle.pem" : "bundle.pem", bundle);
        RunResult r =
            run(folder, token.user_pin().c_str(), {{"SSL_CERT_FILE", file.string()}, {"SSL_CERT_DIR", certs.string()}});
        EXPECT_EQ(r.err, Tested("Health", "health", l.findings).signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
}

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
