// --json: one JSON document on standard output instead of the report, for
// every run that starts. Each document is validated against
// doc/signprobe-report.schema.json and compared whole with the one expected;
// only what varies from run to run (an ECDSA signature) is filled in from
// the document, after it is checked with OpenSSL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <set>

#include "platform/reasons.h"
#include "report_text.h"
#include "signer_card.h"
#include "support/ec_keys.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;
using nlohmann::json;

// What one run of the program left behind. The parsed document sits beside the raw standard output
// and error, so a test can compare both channels of the same run.
struct JsonRun {
    // Holds nlohmann's discarded value, not an exception, when standard output was no JSON.
    json doc;
    std::string out;
    std::string err;
    int status = -1;
};

// The document's validity against the schema, in the validator's words.
std::string schema_errors(const std::string& document) {
    // The result is empty for a valid document and holds the checker's complaint otherwise, so a
    // caller compares it with "" and gets the complaint printed on a mismatch.
    RunResult r = run_process({SIGNPROBE_TEST_CHECK_SCHEMA, SIGNPROBE_TEST_SCHEMA}, {}, document);
    // Exit code 0 counts only together with r.exited, so a checker that ended in some other way is
    // not taken for a pass.
    if (r.exited && r.exit_code == 0) return "";
    // A checker that failed without printing is described by its run result instead, because an
    // empty string here would read as a valid document.
    return r.out.empty() ? r.describe() : r.out;
}

// Runs a program and puts its output through the checks that hold for every document: schema
// first, then parsing. It returns a value, so it uses EXPECT and not ASSERT, which GoogleTest
// allows only in functions returning void. The caller gets the run back even after a failed check.
// args is taken by value because the program's path is put in front of it.
JsonRun run_json(const std::string& program, std::vector<std::string> args, const EnvOverrides& env,
                 const ProcessOptions* base = nullptr) {
    ProcessOptions options = base != nullptr ? *base : ProcessOptions{};
    // The overrides go on top of the base options' environment, so env wins where both name the
    // same variable.
    for (const auto& [k, v] : env) options.env[k] = v;
    args.insert(args.begin(), program);
    RunResult r = run_process(args, options);
    JsonRun out{json(), r.out, r.err, r.exit_code};
    EXPECT_EQ(schema_errors(r.out), "") << r.out;
    // The last argument turns exceptions off, and the next line reports the discarded value. The
    // parser also rejects anything after the first value, so a second document or stray text on
    // standard output fails here.
    out.doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.doc.is_discarded()) << r.out;
    return out;
}

// Eight upper-case digits with leading zeros: 6 becomes "0x00000006". That is ten characters and
// the terminator, which fit the 16-byte buffer.
std::string hex_code(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// A failure as a step's outcome shows it; the store's show no PKCS#11 facts.
json failed(std::uint32_t code, const char* name, bool step = true, json pkcs11 = nullptr) {
    json out = {{"code", static_cast<std::int32_t>(code)},
                {"hex", hex_code(code)},
                {"name", name != nullptr ? json(name) : json(nullptr)}};
    if (step) {
        out["pkcs11"] = std::move(pkcs11);
        out["pin_tries_left"] = nullptr;
    }
    return out;
}

// A certificate's validity as the document writes it, read by OpenSSL.
json validity_of(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and der's
    // own pointer stays as it was.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    auto text = [](const ASN1_TIME* time) {
        // ASN1_TIME_to_tm fills the fields in GMT and strftime prints them unconverted, so the
        // literal Z is right whatever the local time zone. The text is 20 characters long.
        std::tm tm{};
        ASN1_TIME_to_tm(time, &tm);
        char out[32];
        std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(out);
    };
    // Both times are borrowed from the X509 object, which therefore has to live until the two
    // texts are built.
    return {{"not_before", text(X509_get0_notBefore(x.get()))}, {"not_after", text(X509_get0_notAfter(x.get()))}};
}

// The double's certificate as the verdict names it: no token, and its
// signatures are not checked.
report::Tested fake_tested(bool with_provider = true) {
    // Pass false where the key-provider lookup fails: the verdict then has no provider to name,
    // and the expected words change with it.
    report::Tested tested("Fake certificate 1", "", {});
    if (with_provider) tested.provider = "Fake Provider";
    return tested;
}
// Stands in the place of kSignedWords for the double. Cases with a later, non-fatal failure append
// to it, as in "; releasing the key failed (error 6)".
const std::string kUnchecked = "signed (the signature was not checked against the certificate)";

// Builds the steps in the order given. They form a JSON array, whose comparison depends on order,
// so a list must name the steps in the order the run takes them.
json steps(std::initializer_list<std::pair<const char*, json>> list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json out = json::array();
    for (const auto& [step, outcome] : list) out.push_back({{"step", step}, {"outcome", outcome}});
    return out;
}

// A line of the answer with its reason.
json said(const std::string& reason, const std::string& words) { return {{"reason", reason}, {"words", words}}; }
// What to do next, each line with the reason of what it remedies.
using Next = std::vector<std::pair<std::string, std::string>>;

// A test's verdict as the document gives it: its reason, the words of its
// verdict line on standard error, the health lines before it and what to
// do next.
json verdict(bool signed_ok, const report::Tested& tested, const std::string& reason, const std::string& words,
             const Next& next = {}) {
    json findings = json::array();
    for (const auto& finding : tested.findings) findings.push_back(said(finding.reason, finding.line));
    json next_lines = json::array();
    for (const auto& [why, line] : next) next_lines.push_back(said(why, line));
    for (const auto& finding : tested.findings) {
        if (!finding.next.empty()) next_lines.push_back(said(finding.reason, finding.next));
    }
    return {{"signed", signed_ok}, {"reason", reason}, {"words", words}, {"findings", findings}, {"next", next_lines}};
}
json signed_verdict(const report::Tested& tested, const std::string& verified = report::kSignedWords,
                    const std::string& reason = "signed") {
    return verdict(true, tested, reason, tested.signed_words(verified));
}
json unsigned_verdict(const report::Tested& tested, const std::string& reason, const std::string& words,
                      const Next& next = {}) {
    return verdict(false, tested, reason, tested.not_signed_words(words), next);
}

json document(json store, json certificates, json tests, bool all_signed, const std::string& reason,
              const std::string& words, int status) {
    return {{"format", 2},
            {"program", {{"name", "signprobe"}, {"version", SIGNPROBE_TEST_VERSION}}},
            {"store", std::move(store)},
            {"certificates", std::move(certificates)},
            {"tests", std::move(tests)},
            {"verdict", {{"all_signed", all_signed}, {"reason", reason}, {"words", words}}},
            {"complete", true},
            {"status", status}};
}

// A certificate's chain object: the status, the verifier's reason and the
// certificate of the chain it fails at; revocation not checked, for the why
// given (null: the platform could not tell).
json chain_object(const char* status = "unknown", json problem = nullptr, json failed_at = nullptr,
                  json not_checked_why = nullptr) {
    return {{"status", status},
            {"problem", std::move(problem)},
            {"failed_at", std::move(failed_at)},
            {"out_of_date", json::array()},
            {"revocation",
             {{"status", "not_checked"},
              {"certificate", nullptr},
              {"method", nullptr},
              {"source", nullptr},
              {"time", nullptr},
              {"reason", std::move(not_checked_why)}}}};
}

// ---- Through the platform's test double: every failure class of the run.

json fake_store(json open = "ok", json close = "ok", json empty = false, json problem = nullptr) {
    return {{"open", std::move(open)},  {"problem", std::move(problem)}, {"modules", json::array()},
            {"tokens", json::array()},  {"left_out", json::array()},     {"empty", std::move(empty)},
            {"close", std::move(close)}};
}

json fake_certificate(int n, json key_provider = nullptr) {
    if (key_provider.is_null()) {
        key_provider = {
            {"container", "fake-container"}, {"provider", "Fake Provider"}, {"provider_type", 1}, {"key_spec", 2}};
    }
    return {{"name", "Fake certificate " + std::to_string(n)},
            {"size", 99 + n},
            {"key_provider", std::move(key_provider)},
            {"token", nullptr},
            {"key", nullptr},
            {"validity", nullptr},
            {"key_usage", nullptr},
            {"chain", chain_object()}};
}

// The double's two-byte signature, 00 01 as handed back: 01 00 in order.
json fake_signature() { return {{"length", 2}, {"hex", "0100"}, {"verified", true}}; }

json fake_test(json test_steps, json signature, json test_verdict, int entry = 0) {
    return {{"certificate", entry},
            {"steps", std::move(test_steps)},
            {"pin_presented", false},
            {"signature", std::move(signature)},
            {"verdict", std::move(test_verdict)}};
}

// Runs the double with a script of settings separated by semicolons, such as
// "siglen=2;close=fail:6". SIGNPROBE_PIN is overridden with no value, and the documents expected
// from these runs have no present_pin step.
JsonRun run_fake(const std::string& fake, std::vector<std::string> args = {"--json"}) {
    return run_json(SIGNPROBE_FAKE_PATH, std::move(args), {{"SIGNPROBE_FAKE", fake}, {"SIGNPROBE_PIN", std::nullopt}});
}

TEST(JsonReport, EachFailureClassOfTheRun) {
    const json ok = "ok";
    struct Case {
        const char* what;
        std::string fake;
        json expected;
        std::string err;
    } cases[] = {
        {"everything succeeds", "siglen=2",
         document(fake_store(), json::array({fake_certificate(1)}),
                  json::array({fake_test(
                      steps({{"acquire_key", ok}, {"create_hash", ok}, {"hash_data", ok}, {"sign_hash", ok}}),
                      fake_signature(), signed_verdict(fake_tested(), kUnchecked, "signed_unchecked"))}),
                  true, "signed_unchecked", fake_tested().signed_words(kUnchecked), 0),
         fake_tested().signed_ok(kUnchecked)},
        {"the store cannot be opened", "open=fail:0x80090016",
         document(fake_store(failed(0x80090016, "NTE_BAD_KEYSET", false), nullptr, nullptr,
                             said("store_not_opened", "the store could not be opened")),
                  json::array(), json::array(), false, "store_not_opened",
                  store_not_opened_words(named("NTE_BAD_KEYSET", -2146893802)), 1),
         store_not_opened(named("NTE_BAD_KEYSET", -2146893802))},
        {"the store is empty", "certs=0",
         document(fake_store("ok", nullptr, true), json::array(), json::array(), false, "no_certificate",
                  kEmptyStoreWords, 1),
         kEmptyStoreVerdict},
        {"no key-provider information", "prop=fail:0x80092004;acquire=fail:0x8009200B",
         document(fake_store("ok", nullptr),
                  json::array({fake_certificate(1, {{"code", static_cast<std::int32_t>(0x80092004)},
                                                    {"hex", "0x80092004"},
                                                    {"name", "CRYPT_E_NOT_FOUND"},
                                                    {"error", true}})}),
                  json::array({fake_test(steps({{"acquire_key", failed(0x8009200B, "CRYPT_E_NO_KEY_PROPERTY")}}),
                                         nullptr, unsigned_verdict(fake_tested(false), "no_key", kNoKeyWords))}),
                  false, "no_key", fake_tested(false).not_signed_words(kNoKeyWords), 1),
         fake_tested(false).not_signed(kNoKeyWords)},
        {"the hash cannot be created", "createhash=fail:0x80090008",
         document(fake_store("ok", nullptr), json::array({fake_certificate(1)}),
                  json::array({fake_test(
                      steps({{"acquire_key", ok}, {"create_hash", failed(0x80090008, "NTE_BAD_ALGID")}}), nullptr,
                      unsigned_verdict(fake_tested(), "step_failed",
                                       "creating the hash failed (NTE_BAD_ALGID, error -2146893816)"))}),
                  false, "step_failed",
                  fake_tested().not_signed_words("creating the hash failed (NTE_BAD_ALGID, error -2146893816)"), 1),
         fake_tested().not_signed("creating the hash failed (NTE_BAD_ALGID, error -2146893816)")},
        {"hashing fails", "hashdata=fail:0x80090002",
         document(
             fake_store("ok", nullptr), json::array({fake_certificate(1)}),
             json::array({fake_test(
                 steps({{"acquire_key", ok}, {"create_hash", ok}, {"hash_data", failed(0x80090002, "NTE_BAD_HASH")}}),
                 nullptr,
                 unsigned_verdict(fake_tested(), "step_failed",
                                  "hashing the test message failed (NTE_BAD_HASH, error -2146893822)"))}),
             false, "step_failed",
             fake_tested().not_signed_words("hashing the test message failed (NTE_BAD_HASH, error -2146893822)"), 1),
         fake_tested().not_signed("hashing the test message failed (NTE_BAD_HASH, error -2146893822)")},
        {"signing fails", "sign=fail:0x80100069",
         document(fake_store("ok", nullptr), json::array({fake_certificate(1)}),
                  json::array({fake_test(steps({{"acquire_key", ok},
                                                {"create_hash", ok},
                                                {"hash_data", ok},
                                                {"sign_hash", failed(0x80100069, "SCARD_W_REMOVED_CARD")}}),
                                         nullptr, unsigned_verdict(fake_tested(), "card_removed", kRemovedWords))}),
                  false, "card_removed", fake_tested().not_signed_words(kRemovedWords), 1),
         fake_tested().not_signed(kRemovedWords)},
        {"no PIN and no terminal: what to do next", "sign=fail:0x8010006F",
         document(
             fake_store("ok", nullptr), json::array({fake_certificate(1)}),
             json::array({fake_test(
                 steps({{"acquire_key", ok},
                        {"create_hash", ok},
                        {"hash_data", ok},
                        {"sign_hash", failed(0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED")}}),
                 nullptr, unsigned_verdict(fake_tested(), "no_pin", kNoPinNoTerminal, {{"no_pin", kPipedPinNext}}))}),
             false, "no_pin", fake_tested().not_signed_words(kNoPinNoTerminal), 1),
         fake_tested().not_signed(kNoPinNoTerminal, {kPipedPinNext})},
        {"a code without a name", "sign=fail:0x12345678",
         document(fake_store("ok", nullptr), json::array({fake_certificate(1)}),
                  json::array({fake_test(
                      steps({{"acquire_key", ok},
                             {"create_hash", ok},
                             {"hash_data", ok},
                             {"sign_hash", failed(0x12345678, nullptr)}}),
                      nullptr,
                      unsigned_verdict(fake_tested(), "step_failed", "signing failed (error 305419896, 0x12345678)"))}),
                  false, "step_failed", fake_tested().not_signed_words("signing failed (error 305419896, 0x12345678)"),
                  1),
         fake_tested().not_signed("signing failed (error 305419896, 0x12345678)")},
        {"the release fails, which is not fatal", "siglen=2;release_flag=1;release=fail:6",
         document(
             fake_store(), json::array({fake_certificate(1)}),
             json::array(
                 {fake_test(steps({{"acquire_key", ok},
                                   {"create_hash", ok},
                                   {"hash_data", ok},
                                   {"sign_hash", ok},
                                   {"release", failed(6, "ERROR_INVALID_HANDLE")}}),
                            fake_signature(),
                            signed_verdict(fake_tested(),
                                           kUnchecked + "; releasing the key failed (ERROR_INVALID_HANDLE, error 6)",
                                           "signed_unchecked"))}),
             true, "signed_unchecked",
             fake_tested().signed_words(kUnchecked + "; releasing the key failed (ERROR_INVALID_HANDLE, error 6)"), 0),
         fake_tested().signed_ok(kUnchecked + "; releasing the key failed (ERROR_INVALID_HANDLE, error 6)")},
        {"the store cannot be closed", "siglen=2;close=fail:6",
         document(
             fake_store("ok", failed(6, "ERROR_INVALID_HANDLE", false)), json::array({fake_certificate(1)}),
             json::array({fake_test(
                 steps({{"acquire_key", ok}, {"create_hash", ok}, {"hash_data", ok}, {"sign_hash", ok}}),
                 fake_signature(),
                 signed_verdict(fake_tested(),
                                kUnchecked + "; the store could not be closed (ERROR_INVALID_HANDLE, error 6)",
                                "signed_unchecked"))}),
             false, "store_not_closed",
             fake_tested().signed_words(kUnchecked + "; the store could not be closed (ERROR_INVALID_HANDLE, error 6)"),
             1),
         fake_tested().signed_ok(kUnchecked + "; the store could not be closed (ERROR_INVALID_HANDLE, error 6)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JsonRun r = run_fake(c.fake);
        EXPECT_EQ(r.doc, c.expected) << r.doc.dump(2) << "\nexpected:\n" << c.expected.dump(2);
        EXPECT_EQ(r.status, c.expected["status"].get<int>());
        EXPECT_EQ(r.err, c.err);
    }
}

// Out of memory, the run still answers: its line, its verdict and a
// document that says it did not finish, small (what the run noted is let
// go for it); an answer that runs out of memory itself ends with the
// smallest document, which validates all the same. A sanitizer's
// allocator ends the process itself instead.
#if !defined(__SANITIZE_ADDRESS__)
TEST(JsonReport, ARunOutOfMemory) {
    const std::string doing = "out of memory while testing the first certificate";
    struct Case {
        const char* what;
        std::string fake;
        std::string verdict_words;
        std::string err;
    } cases[] = {
        {"in the signature", "nomemory=sign", "not finished: " + doing,
         "signprobe: " + doing + "; the run ends\nsignprobe: verdict: not finished: " + doing + "\n"},
        {"in the signature, then in the answer", "nomemory=sign,facts", "not finished: out of memory",
         "signprobe: " + doing + "; the run ends\nsignprobe: verdict: not finished: " + doing +
             "\nsignprobe: out of memory while writing the run's answer; the run ends\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JsonRun r = run_fake(c.fake);
        json expected = document(fake_store("ok", nullptr), json::array(), json::array(), false, "out_of_memory",
                                 c.verdict_words, 1);
        expected["complete"] = false;
        EXPECT_EQ(r.doc, expected) << r.doc.dump(2);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}
#endif

// A PIN refused leaves the run going: the step's code, then the signing's.
TEST(JsonReport, AWrongPinAndWithAllEveryCertificate) {
    const json ok = "ok";
    JsonRun r = run_json(SIGNPROBE_FAKE_PATH, {"--json", "--all"},
                         {{"SIGNPROBE_FAKE", "certs=3;siglen=2;prop1=fail:0x80092004;setparam=fail:0x8010006B"},
                          {"SIGNPROBE_PIN", "1234"},
                          {"FAKE_EXPECTED_PIN", "1234"}});
    json no_record = {{"code", static_cast<std::int32_t>(0x80092004)},
                      {"hex", "0x80092004"},
                      {"name", "CRYPT_E_NOT_FOUND"},
                      {"error", true}};
    json pin_refused = steps({{"acquire_key", ok},
                              {"present_pin", failed(0x8010006B, "SCARD_W_WRONG_CHV")},
                              {"create_hash", ok},
                              {"hash_data", ok},
                              {"sign_hash", ok}});
    // A verdict for each certificate tested; the first has no record, so no provider to name.
    const std::string refused = kUnchecked + "; the PIN was refused (SCARD_W_WRONG_CHV, error -2146434965)";
    json tests = json::array();
    std::string err;
    for (int entry : {0, 1, 2}) {
        report::Tested tested("Fake certificate " + std::to_string(entry + 1), "", {});
        if (entry > 0) tested.provider = "Fake Provider";
        json test =
            fake_test(pin_refused, fake_signature(), signed_verdict(tested, refused, "signed_unchecked"), entry);
        test["pin_presented"] = true;
        tests.push_back(test);
        err += tested.signed_ok(refused);
    }
    err += several_verdict(3, {});
    EXPECT_EQ(r.doc, document(fake_store(),
                              json::array({fake_certificate(1, no_record), fake_certificate(2), fake_certificate(3)}),
                              tests, true, "signed", "3 of 3 tested certificates signed", 0))
        << r.doc.dump(2);
    EXPECT_EQ(r.err, err);
}

// ---- On SoftHSM2 tokens: the store's facts, the key's, the signature.

// What the store says it left out of a SoftHSM2 module: its empty slot.
json not_initialised_left_out(const std::string& module) {
    return json::array({said("token_not_initialised", "PKCS#11 module " + module + ": 1 token not initialised")});
}

struct Card {
    // Declared before token, which is created from it in the constructor. Members are initialised
    // in declaration order, so swapping the two would use the folder before it exists.
    TokenFolder folder;
    Token token;
    // Joins the pieces on the token: the tests store the key pair and the certificate under this
    // id, and the expected container name is built from it.
    Bytes id{0x01};

    // The last argument is the PIN that the passing runs give; any other, such as "9999", is
    // refused.
    Card() : token(folder.add_token("json card", "12345678", "1234")) {}

    json store(json close) const {
        return {{"open", "ok"},
                {"problem", nullptr},
                {"modules",
                 json::array({{{"name", softhsm_module_path()}, {"file", "libsofthsm2.so"}, {"problem", nullptr}}})},
                {"tokens", json::array({{{"module", softhsm_module_path()},
                                         {"label", "json card"},
                                         {"manufacturer", "SoftHSM project"},
                                         {"model", "SoftHSM v2"},
                                         {"serial", token.serial()},
                                         // rng, login required, user PIN set, restore key not needed, initialised
                                         {"flags", 0x42D},
                                         {"flag_names",
                                          {"rng", "login_required", "user_pin_initialized", "restore_key_not_needed",
                                           "token_initialized"}},
                                         {"certificates", 1}}})},
                {"left_out", not_initialised_left_out(softhsm_module_path())},
                {"empty", false},
                {"close", std::move(close)}};
    }

    json certificate(const Bytes& der, int spec, json key, int provider_type = 1) const {
        return {{"name", "Signer"},
                {"size", der.size()},
                {"key_provider",
                 {{"container", container(token.label(), token.serial(), id)},
                  {"provider", "SoftHSM v2 \"json card\" (libsofthsm2.so)"},
                  {"provider_type", provider_type},
                  {"key_spec", spec}}},
                {"token", "json card"},
                {"key", std::move(key)},
                {"validity", validity_of(der)},
                {"key_usage", nullptr},
                {"chain", chain_object("untrusted", "self-signed certificate", {{"name", "Signer"}, {"depth", 0}},
                                       "no chain to a trust anchor")}};
    }

    JsonRun run(const std::optional<std::string>& pin, std::vector<std::string> args = {"--json"}) const {
        EnvOverrides env = {{"SIGNPROBE_PIN", pin}};
        // Points the program at this card's folder. It is applied after the PIN, so the folder's
        // settings win if both name a variable.
        for (const auto& [k, v] : folder.env()) env[k] = v;
        return run_json(SIGNPROBE_BINARY, std::move(args), env);
    }
};

// The complete list for a token run that signs with a PIN. It has no release step; of the
// documents here, only the one where releasing fails has one.
json signed_steps() {
    const json ok = "ok";
    return steps({{"acquire_key", ok}, {"present_pin", ok}, {"create_hash", ok}, {"hash_data", ok}, {"sign_hash", ok}});
}

TEST(JsonReport, ThePassingRunOnAToken) {
    Card card;
    RsaKey key = card.token.add_rsa_key_pair(card.id);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Signer"});
    add_certificate(card.token, "Signer", card.id, der);
    Bytes reference = openssl_cli_sign_sha1(key.write_private_key_pem(card.folder.path()), "abc");

    JsonRun r = card.run("1234");
    const report::Tested signer("Signer", "json card");
    json test = {{"certificate", 0},
                 {"steps", signed_steps()},
                 {"pin_presented", true},
                 {"signature", {{"length", 256}, {"hex", to_hex(reference)}, {"verified", true}}},
                 {"verdict", signed_verdict(signer)}};
    EXPECT_EQ(r.doc,
              document(card.store("ok"),
                       json::array({card.certificate(der, 1, {{"type", "RSA"}, {"bits", 2048}, {"curve", nullptr}})}),
                       json::array({test}), true, "signed", signer.signed_words(), 0))
        << r.doc.dump(2);
    EXPECT_EQ(r.err, signer.signed_ok());
    EXPECT_EQ(r.status, 0);

    // The same run with --all: one certificate, the same document.
    JsonRun all = card.run("1234", {"--json", "--all"});
    EXPECT_EQ(all.doc, r.doc);

    // A wrong PIN: the PIN step's code and the signing's, by number and name.
    JsonRun wrong = card.run("9999");
    const json ok = "ok";
    const std::string wrong_pin = answered("wrong PIN, few tries left", "CKR_PIN_INCORRECT");
    json wrong_test = {
        {"certificate", 0},
        {"steps", steps({{"acquire_key", ok},
                         {"present_pin", failed(0x8010006B, "SCARD_W_WRONG_CHV", true, "CKR_PIN_INCORRECT")},
                         {"create_hash", ok},
                         {"hash_data", ok},
                         {"sign_hash", failed(0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED")}})},
        {"pin_presented", true},
        {"signature", nullptr},
        {"verdict",
         unsigned_verdict(signer, "pin_incorrect", wrong_pin, {{"pin_incorrect", check_pin("json card", kFewTries)}})}};
    EXPECT_EQ(wrong.doc,
              document(card.store(nullptr),
                       json::array({card.certificate(der, 1, {{"type", "RSA"}, {"bits", 2048}, {"curve", nullptr}})}),
                       json::array({wrong_test}), false, "pin_incorrect", signer.not_signed_words(wrong_pin), 1))
        << wrong.doc.dump(2);
    EXPECT_EQ(wrong.err, signer.wrong_pin_end("wrong PIN, few tries left", kFewTries));
    EXPECT_EQ(wrong.status, 1);
}

// An ECDSA signature differs each run: it is checked with OpenSSL, then
// filled into the expected document.
TEST(JsonReport, AnEcKeyItsCurveAndItsSignature) {
    Card card;
    EcKey key = EcKey::generate("P-384");
    import_ec_key_pair(card.token, key, card.id);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Signer"});
    add_certificate(card.token, "Signer", card.id, der);

    JsonRun r = card.run("1234");
    const report::Tested signer("Signer", "json card");
    std::string hex = r.doc["tests"][0]["signature"]["hex"].get<std::string>();
    Bytes signature = from_hex(hex);
    EXPECT_EQ(signature.size(), 96u);
    EXPECT_TRUE(verify_sha1_ecdsa_signature(der, "abc", signature));
    json test = {{"certificate", 0},
                 {"steps", signed_steps()},
                 {"pin_presented", true},
                 {"signature", {{"length", 96}, {"hex", hex}, {"verified", true}}},
                 {"verdict", signed_verdict(signer)}};
    EXPECT_EQ(r.doc,
              document(card.store("ok"),
                       json::array({card.certificate(der, 2, {{"type", "EC"}, {"bits", 384}, {"curve", "P-384"}}, 0)}),
                       json::array({test}), true, "signed", signer.signed_words(), 0))
        << r.doc.dump(2);
}

// A store that cannot be opened still gives the document, with what the
// store looked at and the code.
TEST(JsonReport, AStoreThatCannotBeOpened) {
    Card card;
    const std::string missing = (card.folder.path() / "missing.so").string();
    struct Case {
        const char* what;
        EnvOverrides env;
        json open;
        std::string code;
        json problem;
    } cases[] = {
        {"a choice that is no URI",
         {{"SIGNPROBE_TOKEN", "Card One"}},
         failed(0x80070057, "E_INVALIDARG", false),
         named("E_INVALIDARG", -2147024809),
         said("token_choice_invalid", "SIGNPROBE_TOKEN is not a PKCS#11 URI: URI scheme must be 'pkcs11:'")},
        {"a module that cannot be loaded",
         {{"SIGNPROBE_MODULE", missing}},
         failed(0x8009001E, "NTE_PROV_DLL_NOT_FOUND", false),
         named("NTE_PROV_DLL_NOT_FOUND", -2146893794),
         said("module_not_found", "PKCS#11 module " + missing + ": cannot be loaded: couldn't load module: " + missing +
                                      ": " + missing + ": cannot open shared object file: No such file or directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvOverrides env = {{"SIGNPROBE_PIN", std::nullopt}};
        for (const auto& [k, v] : card.folder.env()) env[k] = v;
        for (const auto& [k, v] : c.env) env[k] = v;
        JsonRun r = run_json(SIGNPROBE_BINARY, {"--json"}, env);
        json store = {{"open", c.open},          {"problem", c.problem},      {"modules", json::array()},
                      {"tokens", json::array()}, {"left_out", json::array()}, {"empty", nullptr},
                      {"close", nullptr}};
        EXPECT_EQ(r.doc, document(store, json::array(), json::array(), false, c.problem["reason"],
                                  store_not_opened_words(c.code), 1))
            << r.doc.dump(2);
        EXPECT_EQ(r.status, 1);
        // The problem's words are standard error's line.
        EXPECT_NE(r.err.find("signprobe: " + c.problem["words"].get<std::string>() + "\n"), std::string::npos) << r.err;
    }
}

// The token taken away while the PIN is asked: the document is whole, the
// steps say SCARD_W_REMOVED_CARD.
TEST(JsonReport, ATokenRemovedMidway) {
    Card card;
    RsaKey key = card.token.add_rsa_key_pair(card.id);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Signer"});
    add_certificate(card.token, "Signer", card.id, der);
    ProcessOptions options;
    options.use_pty = true;
    options.pty_input = "1234\n";
    options.pty_input_after = "PIN for \"json card\": ";
    options.before_pty_input = [&] { std::filesystem::remove_all(card.folder.path() / "tokens"); };
    EnvOverrides env = {{"SIGNPROBE_PIN", std::nullopt}};
    for (const auto& [k, v] : card.folder.env()) env[k] = v;
    JsonRun r = run_json(SIGNPROBE_BINARY, {"--json"}, env, &options);
    const json ok = "ok";
    const report::Tested signer("Signer", "json card");
    const std::string removed = answered(kRemovedWords, "CKR_GENERAL_ERROR");
    json test = {
        {"certificate", 0},
        // SoftHSM2 answers the login with a general error; the slot tells the token has gone.
        {"steps", steps({{"acquire_key", ok},
                         {"present_pin", failed(0x80100069, "SCARD_W_REMOVED_CARD", true, "CKR_GENERAL_ERROR")},
                         {"create_hash", ok},
                         {"hash_data", ok},
                         {"sign_hash", failed(0x80100069, "SCARD_W_REMOVED_CARD")}})},
        // SoftHSM2's token information is gone before the login is called:
        // the PIN never reaches the token.
        {"pin_presented", false},
        {"signature", nullptr},
        {"verdict", unsigned_verdict(signer, "card_removed", removed)}};
    EXPECT_EQ(r.doc,
              document(card.store(nullptr),
                       json::array({card.certificate(der, 1, {{"type", "RSA"}, {"bits", 2048}, {"curve", nullptr}})}),
                       json::array({test}), false, "card_removed", signer.not_signed_words(removed), 1))
        << r.doc.dump(2);
    EXPECT_EQ(r.err, signer.not_signed(removed));
}

// ---- Facts a test alone does not show, and the counts of --all.

// The store's parts as the document writes them, for a module of the tests.
json module_entry(const std::string& path, const std::string& file) {
    return {{"name", path}, {"file", file}, {"problem", nullptr}};
}
// The names of a SoftHSM2 token's flags, in PKCS#11's order of the bits.
json flag_names(long flags) {
    static const std::pair<long, const char*> kNames[] = {
        {CKF_RNG, "rng"},
        {CKF_LOGIN_REQUIRED, "login_required"},
        {CKF_USER_PIN_INITIALIZED, "user_pin_initialized"},
        {CKF_RESTORE_KEY_NOT_NEEDED, "restore_key_not_needed"},
        {CKF_TOKEN_INITIALIZED, "token_initialized"},
        {CKF_USER_PIN_COUNT_LOW, "user_pin_count_low"},
        {CKF_USER_PIN_FINAL_TRY, "user_pin_final_try"},
        {CKF_USER_PIN_LOCKED, "user_pin_locked"},
    };
    json names = json::array();
    for (const auto& [flag, name] : kNames) {
        if (flags & flag) names.push_back(name);
    }
    return names;
}
json token_entry(const std::string& module, const Token& token, long flags, int certificates) {
    return {{"module", module},
            {"label", token.label()},
            {"manufacturer", "SoftHSM project"},
            {"model", "SoftHSM v2"},
            {"serial", token.serial()},
            {"flags", flags},
            {"flag_names", flag_names(flags)},
            {"certificates", certificates}};
}
json one_module_store(const std::string& module, const std::string& file, json tokens, json close) {
    return {{"open", "ok"},
            {"problem", nullptr},
            {"modules", json::array({module_entry(module, file)})},
            {"tokens", std::move(tokens)},
            {"left_out", not_initialised_left_out(module)},
            {"empty", false},
            {"close", std::move(close)}};
}
json rsa_2048() { return {{"type", "RSA"}, {"bits", 2048}, {"curve", nullptr}}; }
// The chain of a certificate this machine does not trust, failing at the
// certificate itself: its revocation not asked.
json untrusted(const std::string& name, const std::string& why = kSelfSigned) {
    return chain_object("untrusted", why, {{"name", name}, {"depth", 0}}, "no chain to a trust anchor");
}
json usage(bool digital_signature, bool non_repudiation) {
    return {{"digital_signature", digital_signature}, {"non_repudiation", non_repudiation}};
}

// rng, login required, user PIN set, restore key not needed, initialised
constexpr long kSoftHsmFlags = 0x42D;

// A wrong PIN that leaves one try, one that locks the PIN, and a PIN locked
// before the run: the tries left as the token counted them, 1, then 0.
TEST(JsonReport, ThePinTriesLeftDownToALockedPin) {
    const json ok = "ok";
    const std::string locked = "signprobe: the PIN of \"signer\" is locked: it is not presented\n";
    struct Case {
        const char* what;
        std::string fault;
        bool typed;
        std::string pin;
        long flags;  // the token's at the listing, beyond SoftHSM2's own
        json present_pin;
        std::string reason;  // the verdict's, for scripts
        std::string words;
        Next next;
        std::string before;  // the login's own lines on standard error
    } cases[] = {
        {"one try left",
         "pin-counter tries=2",
         false,
         "9999",
         0,
         failed(0x8010006B, "SCARD_W_WRONG_CHV", true, "CKR_PIN_INCORRECT"),
         "pin_incorrect",
         answered("wrong PIN, 1 try left before the PIN locks", "CKR_PIN_INCORRECT"),
         {{"pin_incorrect", check_pin("signer", kOneTry)}},
         ""},
        {"the last try spent",
         "pin-counter tries=1",
         true,
         "9999\n",
         CKF_USER_PIN_FINAL_TRY,
         failed(0x8010006B, "SCARD_W_WRONG_CHV", true, "CKR_PIN_INCORRECT"),
         "pin_locked",
         answered("wrong PIN, and the PIN is now locked", "CKR_PIN_INCORRECT"),
         {{"pin_locked", unblock("signer")}},
         ""},
        {"locked before the run",
         "token-flags set=" + std::to_string(CKF_USER_PIN_LOCKED),
         false,
         "4321",
         CKF_USER_PIN_LOCKED,
         failed(0x8010006C, "SCARD_W_CHV_BLOCKED"),
         "pin_locked",
         "the PIN is locked",
         {{"pin_locked", unblock("signer")}},
         locked},
    };
    const int tries_left[] = {1, 0, 0};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case& c = cases[i];
        SCOPED_TRACE(c.what);
        SignerCard card("4321");
        ProcessOptions options;
        options.timeout = std::chrono::seconds(30);
        EnvOverrides env = card.env({c.fault}, c.typed ? std::nullopt : std::optional<std::string>(c.pin));
        if (c.typed) {
            options.use_pty = true;
            options.pty_input = c.pin;
            options.pty_input_after = ": ";
        }
        JsonRun r = run_json(SIGNPROBE_BINARY, {"--json"}, env, &options);
        c.present_pin["pin_tries_left"] = tries_left[i];
        const Tested signer("Signer", "signer");
        json certificate = {{"name", "Signer"},
                            {"size", card.der.size()},
                            {"key_provider",
                             {{"container", container("signer", card.token.serial(), card.id)},
                              {"provider", "SoftHSM v2 \"signer\" (" + fault_module_file_name() + ")"},
                              {"provider_type", 1},
                              {"key_spec", 1}}},
                            {"token", "signer"},
                            {"key", rsa_2048()},
                            {"validity", validity_of(card.der)},
                            {"key_usage", nullptr},
                            {"chain", untrusted("Signer")}};
        json test = {{"certificate", 0},
                     {"steps", steps({{"acquire_key", ok},
                                      {"present_pin", c.present_pin},
                                      {"create_hash", ok},
                                      {"hash_data", ok},
                                      {"sign_hash", failed(0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED")}})},
                     // A locked PIN is not presented.
                     {"pin_presented", c.flags != CKF_USER_PIN_LOCKED},
                     {"signature", nullptr},
                     {"verdict", unsigned_verdict(signer, c.reason, c.words, c.next)}};
        json store = one_module_store(
            fault_module_path(), fault_module_file_name(),
            json::array({token_entry(fault_module_path(), card.token, kSoftHsmFlags | c.flags, 1)}), nullptr);
        EXPECT_EQ(r.doc, document(store, json::array({certificate}), json::array({test}), false, c.reason,
                                  signer.not_signed_words(c.words), 1))
            << r.doc.dump(2);
        std::vector<std::string> next;
        for (const auto& [why, line] : c.next) next.push_back(line);
        EXPECT_EQ(r.err, c.before + signer.not_signed(c.words, next));
        EXPECT_EQ(r.status, 1);
    }
}

// 2020-03-01 and 2099-01-01, 00:00:00 UTC.
constexpr long long kMarch2020 = 1583020800;
constexpr long long kYear2099 = 4070908800;

// A default run tests the first certificate alone, yet writes every
// certificate's facts: its token, key, validity, key usage and chain. The
// store's order within a token is SoftHSM2's, so the expectation follows the
// order the document lists them in.
TEST(JsonReport, EveryCertificatesFactsNotOnlyTheTestedOnes) {
    Card card;
    RsaKey elsewhere = RsaKey::generate();
    struct Made {
        std::string name;
        Bytes id;
        bool decrypt;
        std::string key_usage;
        bool self_signed;
        std::optional<long long> not_before, not_after;
        json usage, validity, chain;
        std::vector<Finding> findings;
        RsaKey key = RsaKey::generate();
        Bytes der;
    };
    Made made[] = {
        {"Signer",
         {0x01},
         true,
         "digitalSignature",
         true,
         {},
         {},
         usage(true, false),
         nullptr,
         untrusted("Signer"),
         {unchained("Signer")}},
        {"Seal",
         {0x02},
         false,
         "nonRepudiation",
         false,
         kMarch2020,
         kYear2099,
         usage(false, true),
         {{"not_before", "2020-03-01T00:00:00Z"}, {"not_after", "2099-01-01T00:00:00Z"}},
         untrusted("Seal", kNoLocalIssuer),
         {unchained("Seal", kNoLocalIssuer, "Elsewhere CA")}},
        // Expired at noon: a date read in another time zone than UTC is another day.
        {"Old",
         {0x03},
         false,
         "digitalSignature,nonRepudiation",
         true,
         kMarch2020 - 86400,
         kMarch2020 + 43200,
         usage(true, true),
         {{"not_before", "2020-02-29T00:00:00Z"}, {"not_after", "2020-03-01T12:00:00Z"}},
         untrusted("Old"),
         {expired("Old", "2020-03-01", kSelfSigner), unchained("Old")}},
    };
    for (Made& m : made) {
        card.token.import_rsa_key_pair(m.key, m.id, {.decrypt = m.decrypt});
        CertificateTraits traits;
        traits.not_before = m.not_before;
        traits.not_after = m.not_after;
        traits.key_usage = m.key_usage;
        NameFields subject{.common_name = m.name};
        m.der = m.self_signed ? make_certificate(m.key.pkey(), subject, m.key.pkey(), subject, traits)
                              : make_certificate(m.key.pkey(), subject, elsewhere.pkey(),
                                                 {.common_name = "Elsewhere CA"}, traits);
        if (m.validity.is_null()) m.validity = validity_of(m.der);
        add_certificate(card.token, m.name, m.id, m.der);
    }

    JsonRun r = card.run("1234");
    ASSERT_EQ(r.doc["certificates"].size(), 3u) << r.doc.dump(2);
    json certificates = json::array();
    const Made* tested = nullptr;
    for (const json& listed : r.doc["certificates"]) {
        for (const Made& m : made) {
            if (listed["name"] != m.name) continue;
            if (tested == nullptr) tested = &m;
            certificates.push_back({{"name", m.name},
                                    {"size", m.der.size()},
                                    {"key_provider",
                                     {{"container", container("json card", card.token.serial(), m.id)},
                                      {"provider", "SoftHSM v2 \"json card\" (libsofthsm2.so)"},
                                      {"provider_type", 1},
                                      {"key_spec", m.decrypt ? 1 : 2}}},
                                    {"token", "json card"},
                                    {"key", rsa_2048()},
                                    {"validity", m.validity},
                                    {"key_usage", m.usage},
                                    {"chain", m.chain}});
        }
    }
    ASSERT_EQ(certificates.size(), 3u) << r.doc.dump(2);
    const Tested signer(tested->name, "json card", tested->findings);
    Bytes reference = openssl_cli_sign_sha1(tested->key.write_private_key_pem(card.folder.path()), "abc");
    json test = {{"certificate", 0},
                 {"steps", signed_steps()},
                 {"pin_presented", true},
                 {"signature", {{"length", 256}, {"hex", to_hex(reference)}, {"verified", true}}},
                 {"verdict", signed_verdict(signer)}};
    json store = card.store("ok");
    store["tokens"][0]["certificates"] = 3;
    EXPECT_EQ(r.doc, document(store, certificates, json::array({test}), true, "signed", signer.signed_words(), 0))
        << r.doc.dump(2);
    EXPECT_EQ(r.err, signer.signed_ok());
    EXPECT_EQ(r.status, 0);
}

// A store large enough that its facts are read ahead on several threads:
// each certificate's entry is the one a run that chose it alone writes.
// Self-signed ones, some issued by a CA of the token or by its
// intermediate, the rest by a CA nowhere, with their own key usages and
// dates. (A chosen one's issuers are looked for on the token, and the
// issuers' own in turn.)
TEST(JsonReport, ALargeStoresCertificatesReadAsEachAlone) {
    Card card;
    RsaKey key = RsaKey::generate();
    Authority token_ca("Token CA");
    Authority token_sub("Token Sub", &token_ca);
    add_certificate(card.token, "Token CA", {0x7F}, token_ca.der);
    add_certificate(card.token, "Token Sub", {0x7E}, token_sub.der);
    RsaKey elsewhere = RsaKey::generate();
    std::vector<Bytes> ids;
    for (int i = 0; i < 24; ++i) {
        NameFields subject{.common_name = "Many " + std::to_string(i)};
        CertificateTraits traits;
        traits.key_usage = i % 3 == 0 ? "digitalSignature" : i % 3 == 1 ? "nonRepudiation" : "";
        if (i % 5 == 0) traits.days = -2;
        const Authority& issuer = i % 8 == 1 ? token_ca : token_sub;
        Bytes der = i % 4 == 0   ? make_certificate(key.pkey(), subject, key.pkey(), subject, traits)
                    : i % 4 == 1 ? make_certificate(key.pkey(), subject, issuer.key.pkey(), issuer.name, traits)
                                 : make_certificate(key.pkey(), subject, elsewhere.pkey(),
                                                    {.common_name = "Elsewhere CA"}, traits);
        ids.push_back({static_cast<unsigned char>(i + 1)});
        add_certificate(card.token, subject.common_name, ids.back(), der);
    }
    JsonRun whole = card.run("1234");
    ASSERT_EQ(whole.doc["certificates"].size(), 26u) << whole.out;
    for (const Bytes& id : ids) {
        char uri[64];
        std::snprintf(uri, sizeof uri, "pkcs11:id=%%%02x;type=cert", id[0]);
        EnvOverrides env = {{"SIGNPROBE_PIN", "1234"}, {"SIGNPROBE_TOKEN", uri}};
        for (const auto& [k, v] : card.folder.env()) env[k] = v;
        JsonRun alone = run_json(SIGNPROBE_BINARY, {"--json"}, env);
        ASSERT_EQ(alone.doc["certificates"].size(), 1u) << alone.out;
        const json& entry = alone.doc["certificates"][0];
        bool found = false;
        for (const json& listed : whole.doc["certificates"]) {
            if (listed["name"] != entry["name"]) continue;
            found = true;
            EXPECT_EQ(listed, entry) << uri;
        }
        EXPECT_TRUE(found) << uri;
    }
}

// --all over two tokens, a certificate on each, the PIN of one of them set:
// that token's certificate signs, the other's PIN is refused. Run with each
// token's PIN in turn, one of the two runs fails after a first certificate
// that signed, whichever token the module lists first.
TEST(JsonReport, WithAllEachCertificatesOutcomeTheCountAndTheStatus) {
    TokenFolder folder;
    Token alpha = folder.add_token("Alpha", "12345678", "1111");
    Token beta = folder.add_token("Beta", "12345678", "2222");
    struct Made {
        Token* token;
        std::string name;
        RsaKey key;
        Bytes der;
    } made[] = {{&alpha, "Alpha cert", RsaKey::generate(), {}}, {&beta, "Beta cert", RsaKey::generate(), {}}};
    for (Made& m : made) {
        m.token->import_rsa_key_pair(m.key, {0x01});
        m.der = make_self_signed_certificate(m.key, {.common_name = m.name});
        add_certificate(*m.token, m.name, {0x01}, m.der);
    }
    const json ok = "ok";
    const std::string wrong_pin = answered("wrong PIN, few tries left", "CKR_PIN_INCORRECT");
    // SoftHSM2 keeps a wrong PIN's count low flag until a right PIN.
    std::set<const Token*> refused_before;
    for (const std::string pin : {"1111", "2222"}) {
        SCOPED_TRACE(pin);
        EnvOverrides env = {{"SIGNPROBE_PIN", pin}};
        for (const auto& [k, v] : folder.env()) env[k] = v;
        JsonRun r = run_json(SIGNPROBE_BINARY, {"--json", "--all"}, env);
        ASSERT_EQ(r.doc["certificates"].size(), 2u) << r.doc.dump(2);
        json tokens = json::array(), certificates = json::array(), tests = json::array();
        std::string said_at_login, err;
        std::vector<std::string> failed_titles;
        bool first_signed = false;
        for (const json& listed : r.doc["certificates"]) {
            for (const Made& m : made) {
                if (listed["name"] != m.name) continue;
                int entry = static_cast<int>(certificates.size());
                bool low = refused_before.count(m.token) != 0;
                tokens.push_back(token_entry(softhsm_module_path(), *m.token,
                                             kSoftHsmFlags | (low ? CKF_USER_PIN_COUNT_LOW : 0), 1));
                certificates.push_back({{"name", m.name},
                                        {"size", m.der.size()},
                                        {"key_provider",
                                         {{"container", container(m.token->label(), m.token->serial(), {0x01})},
                                          {"provider", "SoftHSM v2 \"" + m.token->label() + "\" (libsofthsm2.so)"},
                                          {"provider_type", 1},
                                          {"key_spec", 1}}},
                                        {"token", m.token->label()},
                                        {"key", rsa_2048()},
                                        {"validity", validity_of(m.der)},
                                        {"key_usage", nullptr},
                                        {"chain", untrusted(m.name)}});
                const Tested tested(m.name, m.token->label());
                bool signs = m.token->user_pin() == pin;
                if (entry == 0) first_signed = signs;
                if (signs) {
                    refused_before.erase(m.token);
                } else {
                    refused_before.insert(m.token);
                }
                json test = {{"certificate", entry}, {"pin_presented", true}};
                // Said at the login, before the verdicts that end the run.
                if (low) {
                    said_at_login += "signprobe: the PIN of \"" + m.token->label() +
                                     "\" was entered wrongly since its last use: few tries are left\n";
                }
                if (signs) {
                    Bytes reference = openssl_cli_sign_sha1(m.key.write_private_key_pem(folder.path()), "abc");
                    test["steps"] = signed_steps();
                    test["signature"] = {{"length", 256}, {"hex", to_hex(reference)}, {"verified", true}};
                    test["verdict"] = signed_verdict(tested);
                    err += tested.signed_ok();
                } else {
                    test["steps"] =
                        steps({{"acquire_key", ok},
                               {"present_pin", failed(0x8010006B, "SCARD_W_WRONG_CHV", true, "CKR_PIN_INCORRECT")},
                               {"create_hash", ok},
                               {"hash_data", ok},
                               {"sign_hash", failed(0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED")}});
                    test["signature"] = nullptr;
                    test["verdict"] = unsigned_verdict(tested, "pin_incorrect", wrong_pin,
                                                       {{"pin_incorrect", check_pin(m.token->label(), kFewTries)}});
                    err += tested.wrong_pin_end("wrong PIN, few tries left", kFewTries);
                    failed_titles.push_back(tested.title());
                }
                tests.push_back(test);
            }
        }
        ASSERT_EQ(certificates.size(), 2u) << r.doc.dump(2);
        json store = {{"open", "ok"},
                      {"problem", nullptr},
                      {"modules", json::array({module_entry(softhsm_module_path(), "libsofthsm2.so")})},
                      {"tokens", tokens},
                      {"left_out", not_initialised_left_out(softhsm_module_path())},
                      {"empty", false},
                      {"close", "ok"}};
        // The run's verdict: how many signed, and which did not.
        std::string run_words = "1 of 2 tested certificates signed; 1 failed: " + failed_titles.at(0);
        EXPECT_EQ(r.doc, document(store, certificates, tests, false, "partly_signed", run_words, 1))
            << (first_signed ? "the first signed, the second did not\n" : "the second signed\n") << r.doc.dump(2);
        EXPECT_EQ(r.err, said_at_login + err + several_verdict(2, failed_titles));
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace

namespace {

// Every reason signprobe names is one the schema lists and describes, and
// the schema lists no other.
TEST(JsonReport, TheSchemaListsEveryReason) {
    std::ifstream file(SIGNPROBE_TEST_SCHEMA);
    json schema = json::parse(file);
    std::vector<std::string> listed;
    for (const auto& value : schema["$defs"]["reason"]["oneOf"]) {
        listed.push_back(value["const"].get<std::string>());
        EXPECT_FALSE(value.value("description", "").empty()) << value.dump();
    }
    std::vector<std::string> named;
    for (int i = 0; i < static_cast<int>(Reason::count); ++i) named.emplace_back(reason_name(static_cast<Reason>(i)));
    EXPECT_EQ(listed, named);
}

}  // namespace

namespace {

// The reasons a document gives for a one-test run: the run's, then the
// test's with its findings' and its what-next lines', and whether the PIN
// reached the token.
json reasons_of(const json& doc) {
    json out = {{"run", doc["verdict"]["reason"]}};
    if (doc["tests"].empty()) return out;
    const json& test = doc["tests"][0];
    json findings = json::array();
    for (const auto& line : test["verdict"]["findings"]) findings.push_back(line["reason"]);
    json next = json::array();
    for (const auto& line : test["verdict"]["next"]) next.push_back(line["reason"]);
    out["test"] = {{"reason", test["verdict"]["reason"]},
                   {"findings", findings},
                   {"next", next},
                   {"pin_presented", test["pin_presented"]}};
    return out;
}

json one_test(const char* run, const char* test, json next, bool presented) {
    return {{"run", run},
            {"test",
             {{"reason", test}, {"findings", {"untrusted"}}, {"next", std::move(next)}, {"pin_presented", presented}}}};
}

// The situations a user meets with one card (SoftHSM2 through the fault
// module, whose flags play the PIN counters and the PIN pad): the whole of
// standard error, and the reasons the document gives for the same run.
TEST(JsonReport, EachSituationHasItsReasons) {
    const Tested signer("Signer", "signer");
    const std::string locked = "signprobe: the PIN of \"signer\" is locked: it is not presented\n";
    const std::string final_try =
        "signprobe: the PIN of \"signer\" has one try left: SIGNPROBE_PIN is not presented, as a wrong one would "
        "lock it; run without SIGNPROBE_PIN to enter the PIN at the prompt, which uses that last try\n";
    auto flags = [](CK_FLAGS set) { return "token-flags set=" + std::to_string(set); };
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        std::optional<std::string> pin;
        EnvOverrides more;
        std::string err;
        json reasons;
    } cases[] = {
        {"signed", {}, "4321", {}, signer.signed_ok(), one_test("signed", "signed", {"untrusted"}, true)},
        {"a wrong PIN",
         {},
         "9999",
         {},
         signer.wrong_pin_end("wrong PIN, few tries left", kFewTries),
         one_test("pin_incorrect", "pin_incorrect", {"pin_incorrect", "untrusted"}, true)},
        {"a locked PIN",
         {flags(CKF_USER_PIN_LOCKED)},
         "4321",
         {},
         locked + signer.not_signed("the PIN is locked", {unblock("signer")}),
         one_test("pin_locked", "pin_locked", {"pin_locked", "untrusted"}, false)},
        {"the last try kept",
         {flags(CKF_USER_PIN_FINAL_TRY)},
         "4321",
         {},
         final_try + signer.not_signed("the PIN was not presented, to keep the last try before it locks"),
         one_test("pin_final_try_kept", "pin_final_try_kept", {"untrusted"}, false)},
        {"a PIN too long for the token",
         {},
         std::string(300, '1'),
         {},
         signer.not_signed("the PIN was not tried: it is not a PIN the token takes"),
         one_test("pin_unacceptable", "pin_unacceptable", {"untrusted"}, false)},
        {"the PIN read on the token's own PIN pad",
         {"pin-pad pin=4321"},
         std::nullopt,
         {},
         "signprobe: enter the PIN on the reader of \"signer\"\n" + signer.signed_ok(),
         one_test("signed", "signed", {"untrusted"}, false)},
        {"no PIN and no terminal",
         {},
         std::nullopt,
         {},
         signer.not_signed(kNoPinNoTerminal, {kPipedPinNext}),
         one_test("no_pin", "no_pin", {"no_pin", "untrusted"}, false)},
        {"a SIGNPROBE_TOKEN that is no URI",
         {},
         "4321",
         {{"SIGNPROBE_TOKEN", "signer"}},
         "signprobe: SIGNPROBE_TOKEN is not a PKCS#11 URI: URI scheme must be 'pkcs11:'\n" +
             store_not_opened(named("E_INVALIDARG", -2147024809)),
         {{"run", "token_choice_invalid"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A card of its own: a wrong PIN leaves the token's counter low.
        const SignerCard card("4321");
        EnvOverrides env = card.env(c.faults, c.pin);
        for (const auto& [k, v] : c.more) env[k] = v;
        JsonRun r = run_json(SIGNPROBE_BINARY, {"--json"}, env);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(reasons_of(r.doc), c.reasons) << r.doc.dump(2);
    }
}

}  // namespace

namespace {

// --all: the run's reason and words when some or none of the tests signed,
// after each certificate's own verdict on standard error.
TEST(JsonReport, WithAllTheRunsReasonCountsTheSigned) {
    const std::string failed_words = "signing failed (NTE_FAIL, error -2146893792)";
    struct Case {
        const char* what;
        std::string fake;
        const char* reason;
        std::vector<bool> signs;
        bool first_without_record;  // so named without a provider, and without a key
    } cases[] = {
        {"none signed", "certs=2;sign=fail:0x80090020", "none_signed", {false, false}, false},
        {"the first without a record",
         "certs=3;siglen=2;prop1=fail:0x80092004;acquire1=fail:0x8009200B",
         "partly_signed",
         {false, true, true},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JsonRun r = run_fake(c.fake, {"--json", "--all"});
        std::string err;
        std::vector<std::string> failed;
        for (std::size_t i = 0; i < c.signs.size(); ++i) {
            report::Tested tested("Fake certificate " + std::to_string(i + 1), "", {});
            bool without_record = c.first_without_record && i == 0;
            if (!without_record) tested.provider = "Fake Provider";
            if (c.signs[i]) {
                err += tested.signed_ok(kUnchecked);
            } else {
                err += tested.not_signed(without_record ? kNoKeyWords : failed_words);
                failed.push_back(tested.title());
            }
        }
        err += several_verdict(c.signs.size(), failed);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.doc["verdict"]["reason"], c.reason);
        EXPECT_EQ("signprobe: verdict: " + r.doc["verdict"]["words"].get<std::string>() + "\n",
                  several_verdict(c.signs.size(), failed));
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
