// --all: after the first certificate's test, each further certificate with a
// key gets the same test, introduced by a line that names it; the exit
// status is 0 only when every tested certificate signed. The PIN is asked
// for, or SIGNPROBE_PIN presented, at most once per token, with the PIN
// counters read on each.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <map>
#include <set>

#include "report_text.h"
#include "support/fault_module.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// One certificate as a test expects to see it.
struct Expected {
    std::string name;
    Bytes der;
    const Token* token = nullptr;
    Bytes id;
    int spec = 0;                  // 0: no key-provider information
    bool always = false;           // the key asks for the PIN at each signature
    std::optional<RsaKey> key;     // the key that signs it
    std::string module = "libsofthsm2.so";

    std::string key_part() const {
        if (spec == 0) return "";
        return key_lines("SoftHSM v2", token->label(), token->serial(), module, id, spec);
    }
    std::string listing() const { return block(name, der.size(), spec == 0 ? kNotFound : key_part()); }
};

// The names in the order the listing shows them: the store's order, which
// SoftHSM2 does not promise within a token.
std::vector<std::string> listed_names(const std::string& out) {
    std::vector<std::string> names;
    const std::string mark = "\nNom du certificat : ";
    std::string listing = out.substr(0, out.find(kSelect));
    for (std::size_t at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at + 1)) {
        std::size_t start = at + mark.size();
        names.push_back(listing.substr(start, listing.find('\n', start) - start));
    }
    return names;
}

// How one certificate's test ends.
enum class Ends { signs, wrong_pin, pin_not_presented };

struct Folder {
    TokenFolder folder;
    std::vector<Expected> certificates;

    const Expected& named(const std::string& name) const {
        for (const auto& c : certificates) {
            if (c.name == name) return c;
        }
        throw std::runtime_error("no certificate " + name);
    }

    Expected& add(Token& token, const std::string& name, Bytes id, int spec, bool always = false,
                  const std::vector<Attribute>& extra_private = {}, bool key_seen_before_login = false) {
        Expected e;
        e.name = name;
        e.token = &token;
        e.id = id;
        e.spec = spec;
        e.always = always;
        if (spec != 0) {
            RsaKeyOptions options{.decrypt = spec == 1, .private_key_is_private = !key_seen_before_login};
            if (always) options.extra_private_attributes = {attr_bool(CKA_ALWAYS_AUTHENTICATE, true)};
            options.extra_private_attributes.insert(options.extra_private_attributes.end(), extra_private.begin(),
                                                    extra_private.end());
            e.key = token.add_rsa_key_pair(id, 2048, options);
            e.der = make_self_signed_certificate(*e.key, {.common_name = name});
        } else {
            e.der = make_self_signed_certificate(RsaKey::generate(), {.common_name = name});
        }
        add_certificate(token, name, id, e.der);
        certificates.push_back(std::move(e));
        return certificates.back();
    }

    // The whole report of an --all run over the certificates in this order,
    // each test ending as `ends` says; `pin` says whether a PIN step is
    // made at a token's first test.
    std::string report(const std::vector<std::string>& order, const std::function<Ends(const Expected&)>& ends,
                       bool pin = true) const {
        std::string out;
        for (const auto& name : order) out += named(name).listing();
        std::set<const Token*> pin_stepped;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Expected& c = named(order[i]);
            if (i > 0 && c.spec == 0) continue;
            if (i == 0) {
                out += first(c.name, c.key_part(), c.spec);
            } else {
                out += "\nselect the next cert: " + c.name + "\n" + first(c.name, c.key_part(), c.spec).substr(kSelect.size());
            }
            out += kAcquire;
            Ends end = ends(c);
            // A key that asks for the PIN at its signature gets it again on
            // a token the PIN logged in.
            bool pin_step = pin && (pin_stepped.insert(c.token).second || (c.always && end == Ends::signs));
            // Without a record the key acquired is taken for a signature key.
            if (pin_step) out += pin_lines(c.spec == 0 ? 2 : c.spec);
            if (pin_step && end != Ends::signs) {
                int code = end == Ends::wrong_pin ? kWrongPin : kCancelled;
                out += "error with CryptSetProvParam...Last error : " + std::to_string(code);
            }
            out += kHashAndSign;
            if (end == Ends::signs && c.spec == 0) {
                // Looked up after the login: the token has no key of its id.
                out += signing_failure(kNoKey);
            } else if (end == Ends::signs) {
                out += signature_lines(openssl_cli_sign_sha1(c.key->write_private_key_pem(folder.path(), "key.pem"), "abc"));
            } else {
                out += signing_failure(kNotAuthenticated);
            }
        }
        return out + kBanner;
    }

    // The verdicts that end the same run on standard error, one for each
    // certificate tested, in the report's order. After a wrong PIN, a
    // token's further keys get none: their verdict says the PIN was refused
    // before and not presented again.
    std::string verdicts(const std::vector<std::string>& order, const std::function<Ends(const Expected&)>& ends) const {
        std::string err;
        std::set<const Token*> pin_stepped;
        std::size_t tested_count = 0;
        std::vector<std::string> failed;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Expected& c = named(order[i]);
            if (i > 0 && c.spec == 0) continue;
            Tested tested(c.name, c.token->label());
            ++tested_count;
            bool first_on_token = pin_stepped.insert(c.token).second;
            if (ends(c) != Ends::signs || c.spec == 0) failed.push_back(tested.title());
            switch (ends(c)) {
            case Ends::signs:
                err += c.spec == 0 ? tested.not_signed(kNoKeyAfterLogin) : tested.signed_ok();
                break;
            case Ends::wrong_pin:
                err += first_on_token ? tested.wrong_pin_end("wrong PIN, few tries left", kFewTries)
                                      : tested.not_signed(kRefusedEarlier);
                break;
            case Ends::pin_not_presented:
                err += tested.not_signed("the PIN was not presented, to keep the last try before it locks");
                break;
            }
        }
        // The run's own verdict ends it.
        if (tested_count > 1) err += several_verdict(tested_count, failed);
        return err;
    }
};

RunResult run_all(const TokenFolder& folder, const std::optional<std::string>& pin, EnvOverrides more = {}) {
    EnvOverrides env = {{"SIGNPROBE_PIN", pin}};
    for (auto& [k, v] : more) env[k] = v;
    return run_process({SIGNPROBE_BINARY, "--all"}, env_overrides(folder.env(), env));
}

// Three certificates on one token, one of them without a key: the two with a
// key are tested, the one without only when the store lists it first; the
// token is logged in once.
TEST(AllCertificates, EveryCertificateWithAKeyOnTheToken) {
    Folder f;
    Token token = f.folder.add_token("Three", "12345678", "1234");
    f.add(token, "Auth", {0x01}, 1);
    f.add(token, "No key", {0x02}, 0);
    f.add(token, "Sign", {0x03}, 2);

    RunResult r = run_all(f.folder, "1234");
    std::vector<std::string> order = listed_names(r.out);
    ASSERT_EQ(order.size(), 3u) << r.out;
    EXPECT_EQ(r.out, f.report(order, [](const Expected&) { return Ends::signs; }));
    EXPECT_EQ(r.err, f.verdicts(order, [](const Expected&) { return Ends::signs; }));
    // Each signature checks against its certificate.
    bool keyless_first = f.named(order[0]).spec == 0;
    EXPECT_EQ(r.exit_code, keyless_first ? 1 : 0) << r.describe();

    // Without --all the same store is the first certificate's run alone.
    RunResult plain = run_process({SIGNPROBE_BINARY}, env_overrides(f.folder.env(), {{"SIGNPROBE_PIN", "1234"}}));
    std::string head = plain.out.substr(0, plain.out.find("with cryptacquirecertificate"));
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(plain.out.find("select the next cert"), std::string::npos);

    // A wrong PIN: every test fails, the PIN presented once.
    RunResult wrong = run_all(f.folder, "9999");
    EXPECT_EQ(wrong.out, f.report(order, [](const Expected&) { return Ends::wrong_pin; }));
    EXPECT_EQ(wrong.err, f.verdicts(order, [](const Expected&) { return Ends::wrong_pin; }));
    EXPECT_EQ(wrong.exit_code, 1);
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

// The C_Login calls in the fault module's count-calls file.
int logins_counted(const std::filesystem::path& counts) { return static_cast<int>(calls_counted(counts)["C_Login"]); }

// The C_Login lines of count-calls' file of calls that did not answer
// CKR_OK ("C_Login CKR_USER_ALREADY_LOGGED_IN 1").
std::string failed_logins(const std::filesystem::path& failed) {
    std::ifstream in(failed);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind("C_Login ", 0) == 0) out += line + "\n";
    }
    return out;
}

// Two tokens with PINs of their own, seen through the fault module, which
// counts the logins.
struct TwoTokens {
    Folder f;
    Token alpha;
    Token beta;
    std::filesystem::path counts;

    TwoTokens()
        : alpha(f.folder.add_token("Alpha", "12345678", "1111")), beta(f.folder.add_token("Beta", "12345678", "2222")) {
        f.add(alpha, "Alpha one", {0x01}, 2);
        f.add(alpha, "Alpha two", {0x02}, 2);
        f.add(beta, "Beta one", {0x01}, 2);
        for (auto& c : f.certificates) c.module = fault_module_file_name();
        counts = f.folder.path() / "calls.txt";
    }

    ProcessOptions options(std::vector<std::string> faults, const std::optional<std::string>& pin) const {
        faults.push_back("count-calls file=" + counts.string());
        ProcessOptions o;
        o.env = env_overrides(FaultModule(f.folder, faults).env(), {{"SIGNPROBE_PIN", pin}});
        o.timeout = std::chrono::seconds(30);
        return o;
    }

    int logins() const { return logins_counted(counts); }
};

TEST(AllCertificates, SignprobePinIsPresentedOnceToEachToken) {
    TwoTokens t;
    RunResult r = run_process({SIGNPROBE_BINARY, "--all"}, t.options({}, "1111"));
    std::vector<std::string> order = listed_names(r.out);
    ASSERT_EQ(order.size(), 3u) << r.out;
    auto alpha_signs = [](const Expected& c) { return c.token->label() == "Alpha" ? Ends::signs : Ends::wrong_pin; };
    EXPECT_EQ(r.out, t.f.report(order, alpha_signs));
    EXPECT_EQ(r.err, t.f.verdicts(order, alpha_signs));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(t.logins(), 2);

    // On its last try a token is not given SIGNPROBE_PIN; the other is.
    RunResult last = run_process({SIGNPROBE_BINARY, "--all"},
                                 t.options({"token-flags set=0x20000 token=Beta"}, "1111"));
    auto beta_kept = [](const Expected& c) {
        return c.token->label() == "Alpha" ? Ends::signs : Ends::pin_not_presented;
    };
    EXPECT_EQ(last.out, t.f.report(order, beta_kept));
    EXPECT_EQ(last.err,
              "signprobe: the PIN of \"Beta\" has one try left: SIGNPROBE_PIN is not presented, as a wrong one would "
              "lock it; run without SIGNPROBE_PIN to enter the PIN at the prompt, which uses that last try\n" +
                  t.f.verdicts(order, beta_kept));
    EXPECT_EQ(t.logins(), 1);
    EXPECT_EQ(last.exit_code, 1);

    // Beta's PIN: Beta signs, Alpha's are refused. Of the two runs, one has
    // a certificate fail after the first signed, whichever token is first;
    // the exit status still says a test failed. (The tokens keep their
    // order from run to run; a token's certificates may not.)
    RunResult other = run_process({SIGNPROBE_BINARY, "--all"}, t.options({}, "2222"));
    std::vector<std::string> other_order = listed_names(other.out);
    ASSERT_EQ(other_order.size(), 3u) << other.out;
    ASSERT_EQ(t.f.named(other_order[0]).token, t.f.named(order[0]).token) << other.out;
    auto beta_signs = [](const Expected& c) { return c.token->label() == "Beta" ? Ends::signs : Ends::wrong_pin; };
    EXPECT_EQ(other.out, t.f.report(other_order, beta_signs));
    // Beta was refused 1111 before (and not given it on its last try): its
    // count is low.
    EXPECT_EQ(other.err, "signprobe: the PIN of \"Beta\" was entered wrongly since its last use: few tries are left\n" +
                             t.f.verdicts(other_order, beta_signs));
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(t.logins(), 2);
}

TEST(AllCertificates, ThePromptAsksEachTokenForItsOwnPin) {
    TwoTokens t;
    ProcessOptions o = t.options({}, std::nullopt);
    o.use_pty = true;
    o.pty_input_after = ": ";
    // The order of the prompts is the order of the tokens.
    RunResult listing = run_process({SIGNPROBE_BINARY, "--all"}, t.options({}, ""));
    std::vector<std::string> order = listed_names(listing.out);
    ASSERT_EQ(order.size(), 3u) << listing.out;
    bool alpha_first = t.f.named(order[0]).token->label() == "Alpha";
    o.pty_input = alpha_first ? "1111\n" : "2222\n";
    o.pty_further_inputs = {alpha_first ? "2222\n" : "1111\n"};
    RunResult r = run_process({SIGNPROBE_BINARY, "--all"}, o);
    EXPECT_EQ(r.out, t.f.report(order, [](const Expected&) { return Ends::signs; }));
    EXPECT_EQ(r.terminal, alpha_first ? "PIN for \"Alpha\": \r\nPIN for \"Beta\": \r\n"
                                      : "PIN for \"Beta\": \r\nPIN for \"Alpha\": \r\n");
    EXPECT_EQ(r.err, t.f.verdicts(order, [](const Expected&) { return Ends::signs; }));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.logins(), 2);
}

// --all on a token of many keys, behind its login: one search after the
// login finds them all, and each further certificate costs its signature
// alone (C_SignInit, C_Sign) and its key's one read in that search: no
// search of its own, no question of the session's state. Two sizes of
// token, the calls they differ by counted.
TEST(AllCertificates, OneSearchAfterTheLoginFindsEveryKey) {
    const std::size_t sizes[] = {3, 8};
    std::map<std::string, long> counted[2];
    for (int at = 0; at < 2; ++at) {
        Folder f;
        Token token = f.folder.add_token("Many", "12345678", "1234");
        for (std::size_t i = 0; i < sizes[at]; ++i) {
            f.add(token, "Key " + std::to_string(i), {static_cast<std::uint8_t>(i + 1)}, 2);
        }
        for (auto& c : f.certificates) c.module = fault_module_file_name();
        std::filesystem::path counts = f.folder.path() / "calls.txt";
        ProcessOptions o;
        o.env = env_overrides(FaultModule(f.folder, {"count-calls file=" + counts.string()}).env(),
                              {{"SIGNPROBE_PIN", "1234"}});
        o.timeout = std::chrono::seconds(30);
        RunResult r = run_process({SIGNPROBE_BINARY, "--all"}, o);
        std::vector<std::string> order = listed_names(r.out);
        ASSERT_EQ(order.size(), sizes[at]) << r.out;
        auto signs = [](const Expected&) { return Ends::signs; };
        EXPECT_EQ(r.out, f.report(order, signs));
        EXPECT_EQ(r.err, f.verdicts(order, signs));
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        counted[at] = calls_counted(counts);
    }
    std::map<std::string, long> more;
    for (const auto& [name, count] : counted[1]) {
        if (count != counted[0][name]) more[name] = count - counted[0][name];
    }
    // Five certificates more: each one's certificate and public key read by
    // the listing, its private key by the search after the login, and its
    // signature.
    EXPECT_EQ(more, (std::map<std::string, long>{{"C_GetAttributeValue", 15}, {"C_Sign", 5}, {"C_SignInit", 5}}));
    // The listing's search, the first key's own after the login (a run
    // that signs once reads no other key) and the one for all keys.
    EXPECT_EQ(counted[1]["C_FindObjectsInit"], 3);
    EXPECT_EQ(counted[1]["C_Login"], 1);
}

// A private key whose id the module withholds in the search for all keys
// is looked for by its certificate's id, as before that search: the
// certificate signs all the same. Two of three keys so, so that one comes
// after the first certificate's, whatever the token's order.
TEST(AllCertificates, AKeyTheSearchForAllCannotReadIsFoundByItsOwn) {
    Folder f;
    Token token = f.folder.add_token("Withheld", "12345678", "1234");
    f.add(token, "Plain", {0x01}, 2);
    f.add(token, "Odd one", {0x02}, 2, false, {attr_text(CKA_LABEL, "Odd")});
    f.add(token, "Odd two", {0x03}, 2, false, {attr_text(CKA_LABEL, "Odd")});
    for (auto& c : f.certificates) c.module = fault_module_file_name();
    ProcessOptions o;
    o.env = env_overrides(FaultModule(f.folder, {"attribute-invalid type=CKA_ID label=Odd"}).env(),
                          {{"SIGNPROBE_PIN", "1234"}});
    o.timeout = std::chrono::seconds(30);
    RunResult r = run_process({SIGNPROBE_BINARY, "--all"}, o);
    std::vector<std::string> order = listed_names(r.out);
    ASSERT_EQ(order.size(), 3u) << r.out;
    auto signs = [](const Expected&) { return Ends::signs; };
    EXPECT_EQ(r.out, f.report(order, signs));
    EXPECT_EQ(r.err, f.verdicts(order, signs));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// A module that withholds CKA_ALWAYS_AUTHENTICATE, as absent or as
// sensitive: its keys are ordinary ones, and the flag costs no call of its
// own for any key (each call may be card traffic), whether the listing
// sees the key or only the login shows it.
TEST(AllCertificates, AFlagTheModuleWithholdsCostsNoCallForAnyKey) {
    Folder f;
    Token token = f.folder.add_token("Keys", "12345678", "4321");
    f.add(token, "One", {0x01}, 2, false, {}, true);
    f.add(token, "Two", {0x02}, 2, false, {}, true);
    f.add(token, "Three", {0x03}, 2);
    for (auto& c : f.certificates) c.module = fault_module_file_name();
    std::filesystem::path counts = f.folder.path() / "calls.txt";
    auto signs = [](const Expected&) { return Ends::signs; };
    for (const char* fault :
         {"", "attribute-invalid type=CKA_ALWAYS_AUTHENTICATE", "attribute-sensitive type=CKA_ALWAYS_AUTHENTICATE"}) {
        SCOPED_TRACE(fault);
        std::vector<std::string> faults = {"count-calls file=" + counts.string()};
        if (*fault != '\0') faults.push_back(fault);
        RunResult r = run_process({SIGNPROBE_BINARY, "--all"},
                                  env_overrides(FaultModule(f.folder, faults).env(), {{"SIGNPROBE_PIN", "4321"}}));
        std::vector<std::string> order = listed_names(r.out);
        ASSERT_EQ(order.size(), 3u) << r.out;
        EXPECT_EQ(r.out, f.report(order, signs));
        EXPECT_EQ(r.err, f.verdicts(order, signs));
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        std::ifstream in(counts);
        std::map<std::string, int> calls;
        std::string name;
        int count = 0;
        while (in >> name >> count) calls[name] = count;
        // Three certificates, three public keys and the two private keys
        // seen in the listing; after the login the index reads the three.
        EXPECT_EQ(calls["C_GetAttributeValue"], 11);
        EXPECT_EQ(calls["C_Login"], 1);
    }
}

// A PIV card's signature key asks for the PIN at each signature: on a token
// already logged in it is given the token's PIN again (never asked again),
// for its own login.
TEST(AllCertificates, AKeyThatAsksAgainGetsTheTokensPin) {
    Folder f;
    Token token = f.folder.add_token("PIV", "12345678", "4321");
    // Two keys that ask: whatever the token's order, one comes after
    // another key's login.
    f.add(token, "Authentication", {0x01}, 2);
    f.add(token, "Digital signature", {0x02}, 2, true);
    f.add(token, "Non-repudiation", {0x03}, 2, true);
    for (auto& c : f.certificates) c.module = fault_module_file_name();
    std::filesystem::path counts = f.folder.path() / "calls.txt";
    std::filesystem::path failed = f.folder.path() / "failed.txt";
    auto options = [&](const std::optional<std::string>& pin) {
        ProcessOptions o;
        o.env = env_overrides(
            FaultModule(f.folder, {"count-calls file=" + counts.string() + " failed=" + failed.string()}).env(),
            {{"SIGNPROBE_PIN", pin}});
        o.timeout = std::chrono::seconds(30);
        return o;
    };
    auto logins = [&] { return logins_counted(counts); };
    auto signs = [](const Expected&) { return Ends::signs; };

    RunResult r = run_process({SIGNPROBE_BINARY, "--all"}, options("4321"));
    std::vector<std::string> order = listed_names(r.out);
    ASSERT_EQ(order.size(), 3u) << r.out;
    EXPECT_EQ(r.out, f.report(order, signs));
    EXPECT_EQ(r.err, f.verdicts(order, signs));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // The user's login once, and each asking key's own context-specific
    // one: a session logged in is not given the user's login again.
    EXPECT_EQ(logins(), 3);
    EXPECT_EQ(failed_logins(failed), "");

    ProcessOptions typed = options(std::nullopt);
    typed.use_pty = true;
    typed.pty_input = "4321\n";
    typed.pty_input_after = ": ";
    RunResult prompt = run_process({SIGNPROBE_BINARY, "--all"}, typed);
    EXPECT_EQ(prompt.out, f.report(order, signs));
    EXPECT_EQ(prompt.terminal, "PIN for \"PIV\": \r\n");
    EXPECT_EQ(prompt.err, f.verdicts(order, signs));
    EXPECT_EQ(prompt.exit_code, 0) << prompt.describe();

    // A wrong PIN is not presented again for the key that asks.
    RunResult wrong = run_process({SIGNPROBE_BINARY, "--all"}, options("9999"));
    EXPECT_EQ(wrong.out, f.report(order, [](const Expected&) { return Ends::wrong_pin; }));
    EXPECT_EQ(wrong.err, f.verdicts(order, [](const Expected&) { return Ends::wrong_pin; }));
    EXPECT_EQ(logins(), 1);
}

}  // namespace

namespace {

// Certificates of one authority this machine does not trust: the chain's
// line comes with the first of them only, each still names it in its
// verdict, and the run's verdict ends standard error.
TEST(AllCertificates, AChainIsToldOncePerChain) {
    TokenFolder folder;
    RsaKey ca_key = RsaKey::generate();
    NameFields ca_name{.common_name = "Work CA", .organization = "Work"};
    Token one = folder.add_token("one");
    Token two = folder.add_token("two");
    for (Token* token : {&one, &two}) {
        RsaKey key = token->add_rsa_key_pair({0x01});
        add_certificate(*token, "Staff " + token->label(), {0x01},
                        make_certificate(key, {.common_name = "Staff " + token->label()}, ca_key, ca_name));
    }
    RunResult r = run_all(folder, std::string(one.user_pin()));
    ASSERT_EQ(one.user_pin(), two.user_pin());
    // SoftHSM2's slot order is its own: the report's first certificate
    // (listing tests check that order elsewhere) is the first tested.
    bool one_first = r.out.find("select the first cert:\nname = Staff one\n") != std::string::npos;
    Tested first(one_first ? "Staff one" : "Staff two", one_first ? "one" : "two", {});
    Tested second(one_first ? "Staff two" : "Staff one", one_first ? "two" : "one", {});
    first.findings = {unchained(first.name, kNoLocalIssuer, "Work CA")};
    second.findings = {unchained(second.name, kNoLocalIssuer, "Work CA")};
    EXPECT_EQ(r.err, first.signed_ok() + err_lines({"verdict: " + second.signed_words()}) +
                         err_lines({"verdict: 2 of 2 tested certificates signed"}));
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

}  // namespace
