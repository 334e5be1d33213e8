// Choosing the token with SIGNPROBE_TOKEN: the personal store holds only the
// tokens the URI matches, so the first certificate, and the key that signs,
// are the chosen token's; a URI that cannot choose is refused before any
// token is read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <memory>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// Two cards in one reader set, each with one signing certificate and its key.
struct TwoCards {
    TokenFolder folder;
    Token one;
    Token two;
    RsaKey key_one;
    RsaKey key_two;
    Bytes der_one;
    Bytes der_two;

    TwoCards()
        : one(folder.add_token("Card One", "12345678", "1111")),
          two(folder.add_token("Card Two;x", "12345678", "2222")),
          key_one(one.add_rsa_key_pair({0x01})),
          key_two(two.add_rsa_key_pair({0x02}, 2048, {.decrypt = false})) {
        der_one = make_self_signed_certificate(key_one, {.common_name = "One"});
        der_two = make_self_signed_certificate(key_two, {.common_name = "Two"});
        add_certificate(one, "One", {0x01}, der_one);
        add_certificate(two, "Two", {0x02}, der_two);
    }

    RunResult run_with(const std::string& uri, const std::string& pin) const {
        return run(folder, pin.c_str(), {{"SIGNPROBE_TOKEN", uri}});
    }
};

std::string signed_report(const std::string& name, const Bytes& der, const std::string& key_part, int spec,
                          const Bytes& reference) {
    return block(name, der.size(), key_part) + first(name, key_part, spec) + kAcquire + pin_lines(spec) +
           kHashAndSign + signature_lines(reference) + kBanner;
}

TEST(TokenChoice, TheChosenTokensFirstCertificateSigns) {
    TwoCards cards;
    Bytes reference_one = openssl_cli_sign_sha1(cards.key_one.write_private_key_pem(cards.folder.path(), "one.pem"), "abc");
    Bytes reference_two = openssl_cli_sign_sha1(cards.key_two.write_private_key_pem(cards.folder.path(), "two.pem"), "abc");
    std::string two_lines = key_lines(cards.two, {0x02}, 2);
    std::string one_lines = key_lines(cards.one, {0x01}, 1);
    struct Case {
        std::string uri;
        bool picks_two;
    } cases[] = {
        {"pkcs11:token=Card%20Two%3Bx", true},
        {"pkcs11:token=Card%20One", false},
        {"pkcs11:serial=" + cards.two.serial(), true},
        {"pkcs11:manufacturer=SoftHSM%20project;serial=" + cards.one.serial(), false},
        {"pkcs11:model=SoftHSM%20v2;token=Card%20Two%3Bx", true},
        // The container URI of a key names its token: pasted back, it
        // chooses that token.
        {container(cards.two.label(), cards.two.serial(), {0x02}), true},
    };
    for (const Case& c : cases) {
        const Token& token = c.picks_two ? cards.two : cards.one;
        RunResult r = cards.run_with(c.uri, token.user_pin());
        std::string expected = c.picks_two ? signed_report("Two", cards.der_two, two_lines, 2, reference_two)
                                           : signed_report("One", cards.der_one, one_lines, 1, reference_one);
        EXPECT_EQ(r.out, expected) << c.uri;
        EXPECT_EQ(r.err, c.picks_two ? Tested("Two", "Card Two;x").signed_ok() : Tested("One", "Card One").signed_ok())
            << c.uri;
        EXPECT_EQ(r.exit_code, 0) << c.uri << r.describe();
        // What the run printed is a signature by the chosen certificate's key.
        EXPECT_TRUE(verify_sha1_rsa_signature(c.picks_two ? cards.der_two : cards.der_one, "abc",
                                              dumped_signature(r.out)))
            << c.uri;
    }
}

TEST(TokenChoice, AUriMatchingEveryTokenLeavesTheStoreWhole) {
    TwoCards cards;
    RunResult whole = run(cards.folder);
    ASSERT_EQ(sorted_blocks(whole.out).size(), 2u) << whole.out;
    bool one_first = whole.out.find(kSelect + "name = One\n") != std::string::npos;
    EXPECT_EQ(whole.err, (one_first ? Tested("One", "Card One") : Tested("Two", "Card Two;x"))
                             .not_signed(kNoPinNoTerminal, {kPipedPinNext}));
    for (const char* uri : {"pkcs11:", "pkcs11:model=SoftHSM%20v2", "pkcs11:manufacturer=SoftHSM%20project", ""}) {
        RunResult r = run(cards.folder, nullptr, {{"SIGNPROBE_TOKEN", uri}});
        EXPECT_EQ(r.out, whole.out) << uri;
        EXPECT_EQ(r.err, whole.err) << uri;
    }
}

// A URI that matches no token: the verdict says so, with the tokens that
// were seen, each as the URI that chooses it; a value with a space (which
// p11-kit reads as if it were not there) has its escaped form said too.
TEST(TokenChoice, NoTokenMatchesIsAnEmptyStore) {
    TwoCards cards;
    struct Case {
        const char* uri;
        const char* read_as;  // the choice as p11-kit writes what it read
        std::string escaped;  // the hint's, or empty
    } cases[] = {
        {"pkcs11:token=Card%20Three", "pkcs11:token=Card%20Three", ""},
        {"pkcs11:token=Card One", "pkcs11:token=CardOne", "pkcs11:token=Card%20One"},
    };
    std::string one = "pkcs11:token=Card%20One;serial=" + cards.one.serial();
    std::string two = "pkcs11:token=Card%20Two%3Bx;serial=" + cards.two.serial();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        RunResult r = cards.run_with(c.uri, "1111");
        EXPECT_EQ(r.out, kSelect + "no certificate in the store: nothing to sign with\n");
        auto expected = [&](const std::string& first, const std::string& second) {
            std::string out =
                "signprobe: no certificate in the store; what it looked at:\n"
                "  PKCS#11 module " +
                softhsm_module_path() +
                ": 3 slots, 0 tokens, 1 not initialised, 2 not matching SIGNPROBE_TOKEN\n"
                "signprobe: the tokens seen: " +
                first + " and " + second + "\n";
            if (!c.escaped.empty()) {
                out += "signprobe: a PKCS#11 URI escapes a space and other such characters: SIGNPROBE_TOKEN=" +
                       c.escaped + "\n";
            }
            return out + "signprobe: verdict: nothing tested: SIGNPROBE_TOKEN (" + c.read_as + ") matches no token\n";
        };
        // The slots' order is SoftHSM2's.
        EXPECT_TRUE(r.err == expected(one, two) || r.err == expected(two, one)) << r.err;
        EXPECT_EQ(r.exit_code, 1);

        RunResult json = run_process(
            {SIGNPROBE_BINARY, "--json"},
            env_overrides(cards.folder.env(),
                          {{"SIGNPROBE_TOKEN", c.uri}, {"SIGNPROBE_PIN", "1111"}, {"SIGNPROBE_NSSDB", ""}}));
        EXPECT_NE(json.out.find("\"reason\": \"token_not_matched\""), std::string::npos) << json.out;
        EXPECT_EQ(json.exit_code, 1);
    }
}

// A URI that cannot choose a token is a store that cannot be opened; the
// reason is on standard error, and the value itself is not repeated there:
// it may hold a PIN.
TEST(TokenChoice, AUriThatCannotChooseIsRefused) {
    TwoCards cards;
    const std::string not_uri = "signprobe: SIGNPROBE_TOKEN is not a PKCS#11 URI: ";
    const std::string token_only =
        "signprobe: SIGNPROBE_TOKEN chooses a token by its token, manufacturer, serial and model attributes and a "
        "certificate by id, object and type only\n";
    struct Case {
        std::string uri;
        std::string err;
    } cases[] = {
        {"Card One", not_uri + "URI scheme must be 'pkcs11:'\n"},
        {"pkcs11:token=Card%2", not_uri + "URI encoding invalid or corrupted\n"},
        {"pkcs11:token", not_uri + "URI syntax is invalid\n"},
        {"pkcs11:library-version=x", not_uri + "URI version component is invalid\n"},
        {"pkcs11:tokn=Card%20One", not_uri + "unknown attribute\n"},
        {"pkcs11:token=Card%20One;type=bogus", not_uri + "unknown attribute\n"},
        {"pkcs11:slot-id=1", token_only},
        {"pkcs11:slot-description=x", token_only},
        {"pkcs11:library-description=x", token_only},
        {"pkcs11:token=Card%20One?module-name=softhsm2", token_only},
        {"pkcs11:token=Card%20One?pin-value=1111", token_only},
        // RFC 7512 gives each attribute once; p11-kit would take the last.
        {"pkcs11:token=Card%20One;token=Card%20Two%3Bx", not_uri + "the attribute token is given twice\n"},
        {"pkcs11:token=Card%20One;id=%01;id=%02", not_uri + "the attribute id is given twice\n"},
        // Too long for its field: p11-kit takes it for an unknown attribute.
        {"pkcs11:token=" + std::string(100000, 'a'),
         "signprobe: SIGNPROBE_TOKEN can choose nothing: the value of token is too long: 100000 bytes, and a "
         "token's label has at most 32\n"},
        {"pkcs11:serial=%30%31234567890123456",
         "signprobe: SIGNPROBE_TOKEN can choose nothing: the value of serial is too long: 17 bytes, and a "
         "token's serial number has at most 16\n"},
    };
    for (const Case& c : cases) {
        RunResult r = cards.run_with(c.uri, "1111");
        EXPECT_EQ(r.out, "error with CertOpenStore\nerror num -2147024809\n") << c.uri;
        EXPECT_EQ(r.err, c.err + store_not_opened(named("E_INVALIDARG", -2147024809))) << c.uri;
        EXPECT_EQ(r.exit_code, 1) << c.uri;
    }
}

// The container URI is p11-kit's encoding of the token's label and serial
// and of the key's id; the whole record still fits the 500-byte buffer with
// the longest label a token can have.
TEST(TokenChoice, ContainerUriOfAFullLabelFitsTheRecord) {
    TokenFolder folder;
    std::string label = "Qualified signature card #1 (x)";
    label += std::string(32 - label.size(), '.');
    Token token = folder.add_token(label);
    RsaKey key = token.add_rsa_key_pair({0x45, 0x00, 0xff}, 2048, {.decrypt = false});
    Bytes der = make_self_signed_certificate(key, {.common_name = "Full"});
    add_certificate(token, "Full", {0x45, 0x00, 0xff}, der);
    RunResult r = run(folder, token.user_pin().c_str());
    std::string uri = "pkcs11:token=Qualified%20signature%20card%20%231%20%28x%29.;serial=" + token.serial() +
                      ";id=%45%00%FF;type=private";
    std::string lines = "Container name = \n  " + uri + "\nProvider name = \n  SoftHSM v2 \"" + label +
                        "\" (libsofthsm2.so)\nProvider type number = \n  1\nKey spec type number = \n  2\n";
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    EXPECT_EQ(r.out, signed_report("Full", der, lines, 2, reference));
    EXPECT_EQ(r.err, Tested("Full", label).signed_ok());
    // Pasted back, it chooses the same token.
    RunResult again = run(folder, token.user_pin().c_str(), {{"SIGNPROBE_TOKEN", uri}});
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(again.err, r.err);
}

// A card with two signing certificates, as a PIV card lists its
// authentication certificate before the signature one.
struct TwoCertificateCard {
    TokenFolder folder;
    Token token;
    RsaKey auth_key;
    RsaKey sign_key;
    Bytes auth_der;
    Bytes sign_der;

    TwoCertificateCard()
        : token(folder.add_token("Bob Card", "12345678", "1111")),
          auth_key(token.add_rsa_key_pair({0x01})),
          sign_key(token.add_rsa_key_pair({0x02}, 2048, {.decrypt = false})) {
        auth_der = make_self_signed_certificate(auth_key, {.common_name = "Bob auth"});
        sign_der = make_self_signed_certificate(sign_key, {.common_name = "Bob sign"});
        add_certificate(token, "Bob Card cert", {0x01}, auth_der);
        add_certificate(token, "Bob second cert", {0x02}, sign_der);
    }

    std::string report_of(bool sign) const {
        const RsaKey& key = sign ? sign_key : auth_key;
        Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path(), "key.pem"), "abc");
        return signed_report(sign ? "Bob second cert" : "Bob Card cert", sign ? sign_der : auth_der,
                             key_lines(token, {static_cast<unsigned char>(sign ? 0x02 : 0x01)}, sign ? 2 : 1),
                             sign ? 2 : 1, reference);
    }
};

// The store holds only the certificates a URI's object attributes match, so
// the first certificate is the one asked for: a report's container line,
// pasted, tests exactly that certificate, whichever the token lists first.
TEST(CertificateChoice, TheContainerUriOrTheLabelTestsThatCertificate) {
    TwoCertificateCard card;
    for (bool sign : {true, false}) {
        unsigned char id = sign ? 0x02 : 0x01;
        std::string label = sign ? "Bob%20second%20cert" : "Bob%20Card%20cert";
        for (const std::string& uri : {container(card.token.label(), card.token.serial(), {id}),
                                       "pkcs11:object=" + label, "pkcs11:object=" + label + ";type=cert",
                                       "pkcs11:token=Bob%20Card;id=%0" + std::to_string(id) + ";type=public"}) {
            RunResult r = run(card.folder, "1111", {{"SIGNPROBE_TOKEN", uri}});
            EXPECT_EQ(r.out, card.report_of(sign)) << uri;
            EXPECT_EQ(r.err, Tested(sign ? "Bob second cert" : "Bob Card cert", "Bob Card").signed_ok()) << uri;
            EXPECT_EQ(r.exit_code, 0) << uri << r.describe();
        }
    }
}

// A URI with object attributes alone applies to every token; one that names
// no certificate leaves an empty store, which says what the choice left out.
// SoftHSM2 numbers its slots anew on each start: the tokens' order is the
// listing's.
TEST(CertificateChoice, AnIdAloneChoosesOnEveryToken) {
    TokenFolder folder;
    Token one = folder.add_token("Card One", "12345678", "1111");
    Token two = folder.add_token("Card Two", "12345678", "1111");
    RsaKey one_key = one.add_rsa_key_pair({0x02});
    RsaKey two_key = two.add_rsa_key_pair({0x02});
    RsaKey other_key = one.add_rsa_key_pair({0x07});
    Bytes one_der = make_self_signed_certificate(one_key, {.common_name = "One"});
    Bytes two_der = make_self_signed_certificate(two_key, {.common_name = "Two"});
    add_certificate(one, "One", {0x02}, one_der);
    add_certificate(one, "Other", {0x07}, make_self_signed_certificate(other_key, {.common_name = "Other"}));
    add_certificate(two, "Two", {0x02}, two_der);

    RunResult r = run(folder, "1111", {{"SIGNPROBE_TOKEN", "pkcs11:id=%02"}});
    bool one_first = r.out.find("Nom du certificat : One") < r.out.find("Nom du certificat : Two");
    std::string one_lines = key_lines(one, {0x02}, 1);
    std::string two_lines = key_lines(two, {0x02}, 1);
    std::string blocks = one_first ? block("One", one_der.size(), one_lines) + block("Two", two_der.size(), two_lines)
                                   : block("Two", two_der.size(), two_lines) + block("One", one_der.size(), one_lines);
    const RsaKey& signer = one_first ? one_key : two_key;
    Bytes reference = openssl_cli_sign_sha1(signer.write_private_key_pem(folder.path()), "abc");
    EXPECT_EQ(r.out, blocks + first(one_first ? "One" : "Two", one_first ? one_lines : two_lines, 1) + kAcquire +
                         pin_lines(1) + kHashAndSign + signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, one_first ? Tested("One", "Card One").signed_ok() : Tested("Two", "Card Two").signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();

    const std::string one_line = "    token \"Card One\": 4 objects, 2 X.509 certificates not matching SIGNPROBE_TOKEN\n";
    const std::string two_line = "    token \"Card Two\": 2 objects, 1 X.509 certificate not matching SIGNPROBE_TOKEN\n";
    const std::string head = "signprobe: no certificate in the store; what it looked at:\n  PKCS#11 module " +
                             softhsm_module_path();
    for (const char* uri : {"pkcs11:id=%09", "pkcs11:id=%02;type=data", "pkcs11:object=Two;token=Card%20One"}) {
        RunResult none = run(folder, "1111", {{"SIGNPROBE_TOKEN", uri}});
        EXPECT_EQ(none.out, kSelect + "no certificate in the store: nothing to sign with\n") << uri;
        if (std::string(uri).find("token=") != std::string::npos) {
            EXPECT_EQ(none.err, head + ": 3 slots, 1 token, 1 not initialised, 1 not matching SIGNPROBE_TOKEN\n" + one_line +
                                    kEmptyStoreVerdict)
                << uri;
        } else {
            std::string both = head + ": 3 slots, 2 tokens, 1 not initialised\n";
            EXPECT_TRUE(none.err == both + one_line + two_line + kEmptyStoreVerdict ||
                        none.err == both + two_line + one_line + kEmptyStoreVerdict)
                << uri << "\n" << none.err;
        }
        EXPECT_EQ(none.exit_code, 1) << uri;
    }
}

// The fault module's count-calls file: each function's calls.
std::map<std::string, long> calls_counted(const std::filesystem::path& counts) {
    std::ifstream in(counts);
    std::map<std::string, long> out;
    std::string name;
    long count = 0;
    while (in >> name >> count) out[name] = count;
    return out;
}

// A certificate chosen by its id among many: the URI's id is the search's,
// so the run reads the chosen certificate and its keys and no other
// object, and its calls are the same whatever the token holds besides. The
// report is as the whole token's read, filtered, made it.
TEST(CertificateChoice, AChosenCertificateCostsTheSameAmongFewOrMany) {
    std::map<std::string, long> counted[2];
    const std::size_t others[] = {4, 40};
    for (int at = 0; at < 2; ++at) {
        TokenFolder folder;
        Token token = folder.add_token("Many", "12345678", "1111");
        RsaKey key = token.add_rsa_key_pair({0x02});
        Bytes der = make_self_signed_certificate(key, {.common_name = "Chosen"});
        // Their ids are four bytes long: none is the chosen one's.
        add_certificates_bulk(token, others[at],
                              make_self_signed_certificate(RsaKey::generate(), {.common_name = "x"}));
        add_certificate(token, "Chosen", {0x02}, der);
        std::filesystem::path counts = folder.path() / "calls.txt";
        ProcessOptions o;
        o.env = env_overrides(FaultModule(folder, {"count-calls file=" + counts.string()}).env(),
                              {{"SIGNPROBE_PIN", "1111"}, {"SIGNPROBE_TOKEN", "pkcs11:id=%02;type=cert"}});
        RunResult r = run_process({SIGNPROBE_BINARY}, o);
        std::string key_part =
            key_lines("SoftHSM v2", token.label(), token.serial(), fault_module_file_name(), {0x02}, 1);
        Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
        EXPECT_EQ(r.out, signed_report("Chosen", der, key_part, 1, reference));
        EXPECT_EQ(r.err, Tested("Chosen", "Many").signed_ok());
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        counted[at] = calls_counted(counts);

        RunResult json_run = run_process({SIGNPROBE_BINARY, "--json"}, o);
        nlohmann::json doc = nlohmann::json::parse(json_run.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << json_run.out;
        // SoftHSM2's second slot holds a token not initialised; the
        // certificates the choice did not read are not counted.
        EXPECT_EQ(doc["store"]["left_out"],
                  nlohmann::json::array(
                      {{{"reason", "token_not_initialised"},
                        {"words", "PKCS#11 module " + *o.env.at("SIGNPROBE_MODULE") + ": 1 token not initialised"}}}));
    }
    EXPECT_EQ(counted[0], counted[1]);
    long calls = 0;
    for (const auto& [name, count] : counted[1]) calls += count;
    EXPECT_LT(calls, 80) << testing::PrintToString(counted[1]);
}

// The chosen certificate's chain as the whole token's read has it: the
// authorities the token marks as such on its path (two here, one above the
// other, under a root this machine trusts) are read for it, each by its
// name, while the token's other certificates are not.
TEST(CertificateChoice, AChosenCertificateChainsThroughTheTokensAuthorities) {
    Authority root("Choice Root");
    Authority upper("Choice Upper CA", &root);
    Authority lower("Choice Lower CA", &upper);
    TokenFolder folder;
    Token token = folder.add_token("Chained", "12345678", "1111");
    RsaKey key = token.add_rsa_key_pair({0x01});
    Bytes der =
        make_certificate(key.pkey(), {.common_name = "Chained"}, lower.key.pkey(), lower.name, CertificateTraits{});
    add_certificate(token, "Chained", {0x01}, der);
    add_certificate(token, "Other", {0x07}, make_self_signed_certificate(RsaKey::generate(), {.common_name = "Other"}));
    for (const Authority* authority : {&upper, &lower}) {
        add_certificate(token, CertificateObject{.label = authority->name.common_name,
                                                 .id = {0x09},
                                                 .value = authority->der,
                                                 .extra_attributes = {attr_ulong(CKA_CERTIFICATE_CATEGORY, 2)}});
    }
    std::filesystem::path anchors = folder.write_file("anchors.pem", certificate_pem(root.der));
    std::filesystem::create_directory(folder.path() / "no-anchors");
    std::string key_part = key_lines(token, {0x01}, 1);
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    for (const char* uri : {"pkcs11:id=%01", "pkcs11:object=Chained;type=cert"}) {
        RunResult r = run(folder, "1111",
                          {{"SIGNPROBE_TOKEN", uri},
                           {"SSL_CERT_FILE", anchors.string()},
                           {"SSL_CERT_DIR", (folder.path() / "no-anchors").string()}});
        EXPECT_EQ(r.out, signed_report("Chained", der, key_part, 1, reference)) << uri;
        // The chain reaches the anchor: its revocation is asked, no CRL, no URL.
        EXPECT_EQ(r.err,
                  Tested("Chained", "Chained", {revocation_unknown("Chained", (folder.path() / "no-anchors").string())})
                      .signed_ok())
            << uri;
        EXPECT_EQ(r.exit_code, 0) << uri << r.describe();
    }
}

}  // namespace
