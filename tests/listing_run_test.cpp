// The listing of real SoftHSM2 tokens, compared as whole reports. Without a
// PIN the private keys stay hidden, so every run here ends at the signing
// step with the same known lines.
#include <gtest/gtest.h>

#include <regex>

#include "report_text.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// The tail of a run without PIN whose first certificate has a key pair.
std::string unsigned_tail() { return kAcquire + kHashAndSign + signing_failure(kNotAuthenticated); }
// Standard error of such a run: no PIN, no terminal.
std::string unsigned_err(const Tested& tested) { return tested.not_signed(kNoPinNoTerminal, {kPipedPinNext}); }
// The tail of a run whose first certificate's private key is in sight: it
// signs without a PIN.
std::string signed_tail(const RsaKey& key, const TokenFolder& folder) {
    return kAcquire + kHashAndSign + signature_lines(openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc")) +
           kBanner;
}

// What pkcs11-tool, the peer, lists as certificate labels, in its order.
std::vector<std::string> peer_labels(const TokenFolder& folder, const std::string& token_label) {
    // The tool gets the folder's own environment, so it opens the same token store as the program
    // under test. It lists without a login, so it sees what a run without a PIN can see.
    RunResult r = run_process({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--token-label",
                               token_label, "--list-objects", "--type", "cert"},
                              env_overrides(folder.env()));
    // ASSERT_EQ cannot be used in a function that returns a value. A failed tool run is recorded
    // here and the labels found so far still go back, which is why callers check the count before
    // they index.
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    std::vector<std::string> labels;
    // The dot does not match a line end, so each match stops with its line and group 1 is the bare
    // label. A certificate for which the tool prints no such line adds no entry.
    std::regex label_line("  label:      (.*)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), label_line), end; it != end; ++it) {
        labels.push_back((*it)[1]);
    }
    return labels;
}

TEST(Listing, CertificateWithKeyPairAndCaCertificateWithout) {
    TokenFolder folder;
    Token token = folder.add_token("work");
    RsaKey ca_key = RsaKey::generate();
    NameFields ca_name{.common_name = "Work CA", .organization = "Work"};
    Bytes ca = make_self_signed_certificate(ca_key, ca_name);
    RsaKey key = token.add_rsa_key_pair({0x42});
    Bytes mine = make_certificate(key, {.common_name = "Jeanne Martin"}, ca_key, ca_name);
    add_certificate(token, "Jeanne Martin", {0x42}, mine);
    add_certificate(token, "Work CA", {0x99}, ca);

    std::vector<std::string> order = peer_labels(folder, "work");
    ASSERT_EQ(order.size(), 2u);
    std::string jeanne = block("Jeanne Martin", mine.size(), key_lines(token, {0x42}, 1));
    std::string work_ca = block("Work CA", ca.size(), kNotFound);
    RunResult r = run(folder);
    if (order[0] == "Jeanne Martin") {
        EXPECT_EQ(r.out, jeanne + work_ca + first("Jeanne Martin", key_lines(token, {0x42}, 1), 1) + unsigned_tail());
        // Its issuer is on the token (a plain certificate, no CA by its
        // extensions, which OpenSSL judges itself), but no anchor of this machine.
        EXPECT_EQ(r.err, unsigned_err(Tested(
                             "Jeanne Martin", "work",
                             {unchained("Jeanne Martin", "self-signed certificate in certificate chain, at \"Work CA\"",
                                        "Work CA")})));
    } else {
        // The CA's key could be behind the login: only signing tells.
        EXPECT_EQ(r.out, work_ca + jeanne + first("Work CA", "", 0) + unsigned_tail());
        EXPECT_EQ(r.err, unsigned_err(Tested("Work CA", "work")));
    }
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Listing, KeySpecFollowsWhatTheKeyMayDo) {
    // Decrypt or unwrap: a key-exchange key; neither: a signature key. A
    // private key hidden before the login leaves it to the public key's
    // encrypt and wrap; one in sight tells by its own decrypt and unwrap.
    struct Case {
        const char* what;
        RsaKeyOptions options;
        int spec;
    } cases[] = {
        {"decrypt", {.decrypt = true}, 1},
        {"unwrap and wrap", {.decrypt = false, .unwrap = true, .wrap = true}, 1},
        {"neither", {.decrypt = false}, 2},
        {"unwrap alone, private key in sight", {.decrypt = false, .unwrap = true, .private_key_is_private = false}, 1},
        {"wrap alone, private key in sight", {.decrypt = false, .wrap = true, .private_key_is_private = false}, 2},
        {"wrap alone, private key hidden", {.decrypt = false, .wrap = true}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenFolder folder;
        Token token = folder.add_token("spec");
        RsaKey key = token.add_rsa_key_pair({0x01}, 2048, c.options);
        Bytes der = make_self_signed_certificate(key, {.common_name = "k"});
        add_certificate(token, "k", {0x01}, der);
        RunResult r = run(folder);
        EXPECT_EQ(r.out, block("k", der.size(), key_lines(token, {0x01}, c.spec)) +
                             first("k", key_lines(token, {0x01}, c.spec), c.spec) +
                             (c.options.private_key_is_private ? unsigned_tail() : signed_tail(key, folder)));
        EXPECT_EQ(r.err, c.options.private_key_is_private ? unsigned_err(Tested("k", "spec"))
                                                          : Tested("k", "spec").signed_ok());
    }
}

TEST(Listing, VisiblePrivateKeyWithoutPublicHalfCounts) {
    TokenFolder folder;
    Token token = folder.add_token("visible");
    RsaKey key = token.add_rsa_key_pair(
        {0x05}, 2048, {.decrypt = false, .private_key_is_private = false, .with_public_key = false});
    Bytes der = make_self_signed_certificate(key, {.common_name = "v"});
    add_certificate(token, "v", {0x05}, der);
    RunResult r = run(folder);
    EXPECT_EQ(r.out, block("v", der.size(), key_lines(token, {0x05}, 2)) +
                         first("v", key_lines(token, {0x05}, 2), 2) + signed_tail(key, folder));
    // Visible before the login, it signs without a PIN.
    EXPECT_EQ(r.err, Tested("v", "visible").signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(Listing, KeyProviderInformationOver500BytesIsMoreData) {
    TokenFolder folder;
    Token token = folder.add_token("long");
    Bytes long_id(64, 0xAB);
    RsaKey key = token.add_rsa_key_pair(long_id);
    Bytes der = make_self_signed_certificate(key, {.common_name = "long id"});
    add_certificate(token, "long id", long_id, der);
    RunResult r = run(folder);
    // Only the run's buffer is too small: the key itself is still there.
    EXPECT_EQ(r.out, block("long id", der.size(), kMoreData) + first("long id", "", 0) + unsigned_tail());
    EXPECT_EQ(r.err, unsigned_err(Tested("long id", "long")));
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Listing, NamesFromLabelsAndSubjects) {
    TokenFolder folder;
    Token token = folder.add_token("names");
    RsaKey key = RsaKey::generate();
    Bytes cn = make_self_signed_certificate(key, {.common_name = "Subject Name", .organization = "Org"});
    Bytes only_mail = make_self_signed_certificate(key, {.organization = "Org", .organizational_unit = "Unit",
                                                         .email_address = "who@example.org"});
    Bytes only_ou = make_self_signed_certificate(key, {.organization = "Org", .organizational_unit = "Unit"});
    Bytes only_o = make_self_signed_certificate(key, {.organization = "Org"});
    // The subjectAltName's first e-mail comes after the subject's own
    // e-mail, before its unit.
    Bytes alt_mail = make_self_signed_certificate(
        key, {.organization = "Org", .organizational_unit = "Unit",
              .subject_alt_name = "DNS:host.example.org,email:alt@example.org,email:second@example.org"});
    Bytes both_mails = make_self_signed_certificate(
        key, {.email_address = "who@example.org", .subject_alt_name = "email:alt@example.org"});
    Bytes garbage = to_bytes("this is not DER at all");
    std::string hundred_a(120, 'a');
    // "x" then 49 emoji: unit 99 is the first half of the last pair.
    std::string emoji = "x";
    for (int i = 0; i < 55; ++i) emoji += "\xF0\x9F\x98\x80";

    struct Case {
        std::optional<std::string> label;
        Bytes value;
        std::string shown;
    };
    std::vector<Case> cases = {
        {"Éloïse Müller – clé", cn, "Éloïse Müller – clé"},
        {"", cn, "Subject Name"},
        {std::nullopt, only_mail, "who@example.org"},
        {"", only_ou, "Unit"},
        {"", only_o, "Org"},
        {"", alt_mail, "alt@example.org"},
        {"", both_mails, "who@example.org"},
        {"not der", garbage, "not der"},
        {"", garbage, ""},
        {hundred_a, cn, std::string(99, 'a')},
        {emoji, cn, "x" + [] { std::string s; for (int i = 0; i < 49; ++i) s += "\xF0\x9F\x98\x80"; return s; }()},
        {std::string("bad \xFF utf8 \xC3"), cn, "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
        {std::string("before\0after", 12), cn, "before"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        add_certificate(token, cases[i].label, {static_cast<unsigned char>(0x10 + i)}, cases[i].value);
    }

    // The peer's labels cannot tell the empty ones apart: whole blocks are
    // compared as a set.
    RunResult r = run(folder);
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(block(c.shown, c.value.size(), kNotFound));
    std::vector<std::string> listed = sorted_blocks(r.out);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The rest of the report is the first listed certificate's, by the
    // name its block shows.
    std::string listing = r.out.substr(0, r.out.find(kSelect));
    std::string first_name;
    for (const Case& c : cases) {
        std::string b = block(c.shown, c.value.size(), kNotFound);
        if (listing.compare(0, b.size(), b) == 0 && (listing.size() == b.size() || listing[b.size()] == '\n')) {
            first_name = c.shown;
        }
    }
    // A value that is no certificate has no findings, and its key is not
    // opened: no PIN is asked for it.
    bool no_certificate = first_name == "not der" || first_name.empty();
    if (no_certificate) {
        EXPECT_EQ(r.out, listing + first(first_name, "", 0) + kAcquire + "error with cryptacquirecertificate...");
        EXPECT_EQ(r.err, Tested(first_name, "names", {})
                             .not_signed("the certificate cannot be read (OpenSSL: too "
                                         "long), so its key is not used"));
    } else {
        EXPECT_EQ(r.out, listing + first(first_name, "", 0) + unsigned_tail());
        EXPECT_EQ(r.err, unsigned_err(Tested(first_name, "names")));
    }
}

TEST(Listing, TwoTokensInSlotOrderThenObjectOrder) {
    TokenFolder folder;
    Token one = folder.add_token("one");
    Token two = folder.add_token("two");
    RsaKey key = RsaKey::generate();
    Bytes der = make_self_signed_certificate(key, {.common_name = "c"});
    for (const char* label : {"one-a", "one-b", "one-c"}) add_certificate(one, label, {0x01}, der);
    for (const char* label : {"two-a", "two-b"}) add_certificate(two, label, {0x01}, der);

    // The peer's order: tokens as pkcs11-tool lists the slots, objects as it lists them.
    RunResult slots = run_process({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--list-slots"},
                                  env_overrides(folder.env()));
    bool one_first = slots.out.find("token label        : one") < slots.out.find("token label        : two");
    std::vector<std::string> labels = peer_labels(folder, one_first ? "one" : "two");
    for (const std::string& l : peer_labels(folder, one_first ? "two" : "one")) labels.push_back(l);
    ASSERT_EQ(labels.size(), 5u);

    std::string expected;
    for (const std::string& l : labels) expected += block(l, der.size(), kNotFound);
    RunResult r = run(folder);
    EXPECT_EQ(r.out, expected + first(labels[0], "", 0) + unsigned_tail());
    EXPECT_EQ(r.err, unsigned_err(Tested(labels[0], one_first ? "one" : "two")));
}

TEST(Listing, EmptyStorePrintsNoBlock) {
    TokenFolder folder;
    folder.add_token("empty");
    RunResult r = run(folder, "1234");
    EXPECT_EQ(r.out, kSelect + "no certificate in the store: nothing to sign with\n");
    EXPECT_EQ(r.err, "signprobe: no certificate in the store; what it looked at:\n  PKCS#11 module " +
                         softhsm_module_path() +
                         ": 2 slots, 1 token, 1 not initialised\n"
                         "    token \"empty\": 0 objects, no X.509 certificate; certificates it keeps private show "
                         "only after the login\n"
                         "  signprobe lists what a token shows before the login; it logs in only to sign with a "
                         "certificate it listed\n" +
                         kEmptyStoreVerdict);
    EXPECT_EQ(r.exit_code, 1);
}

// A store made with SoftHSM2's own tools, not the fixture: every certificate
// pkcs11-tool lists, with the size of its DER value.
TEST(Listing, StoreMadeWithSoftHsmTools) {
    TokenFolder folder;
    auto tool = [&](std::vector<std::string> argv) {
        RunResult r = run_process(argv, env_overrides(folder.env()));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
    };
    tool({"softhsm2-util", "--init-token", "--free", "--label", "tools", "--so-pin", "12345678", "--pin", "1234"});
    std::vector<std::pair<std::string, std::filesystem::path>> made;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        std::filesystem::path key = folder.path() / (std::string(name) + ".pem");
        std::filesystem::path cert = folder.path() / (std::string(name) + ".der");
        tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-subj",
              std::string("/CN=") + name, "-outform", "DER", "-out", cert.string()});
        made.emplace_back(name, cert);
    }
    tool({"softhsm2-util", "--import", (folder.path() / "alpha.pem").string(), "--token", "tools", "--id", "a1",
          "--label", "alpha", "--pin", "1234"});
    std::string id = "a1";
    for (auto& [name, cert] : made) {
        tool({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--token-label", "tools", "--login",
              "--pin", "1234", "--write-object", cert.string(), "--type", "cert", "--id", id, "--label", name});
        id = name == "alpha" ? "b2" : "c3";
    }

    RunResult slots = run_process({SIGNPROBE_TEST_PKCS11_TOOL, "--module", softhsm_module_path(), "--list-slots"},
                                  env_overrides(folder.env()));
    std::smatch serial;
    ASSERT_TRUE(std::regex_search(slots.out, serial, std::regex("serial num *: ([0-9a-f]+)"))) << slots.out;

    std::vector<std::string> labels = peer_labels(folder, "tools");
    ASSERT_EQ(labels.size(), 3u);
    std::string alpha_key = key_lines("tools", serial[1], {0xA1}, 1);
    std::string expected;
    for (const std::string& l : labels) {
        std::size_t size = std::filesystem::file_size(folder.path() / (l + ".der"));
        expected += block(l, size, l == "alpha" ? alpha_key : kNotFound);
    }
    expected += labels[0] == "alpha" ? first("alpha", alpha_key, 1) : first(labels[0], "", 0);
    RunResult r = run(folder);
    EXPECT_EQ(r.out, expected + unsigned_tail());
    EXPECT_EQ(r.err, unsigned_err(Tested(labels[0], "tools")));
}

}  // namespace
