// NSS's softoken, on databases made with NSS's own tools: registered with
// p11-kit through a module file with its init arguments, and as the user's
// NSS database (~/.pki/nssdb, or the one SIGNPROBE_NSSDB names). Every run
// is isolated from the machine's p11-kit configuration and home folder.
#include <gtest/gtest.h>

#include "peer_report.h"
#include "report_text.h"
#include "support/nss_token.h"
#include "support/openssl_check.h"
#include "support/p11kit_config.h"
#include "support/pkcs11_tool.h"
#include "support/files.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

const std::string kSoftokn = "libsoftokn3.so";
const std::string kEmptyStore = kSelect + "no certificate in the store: nothing to sign with\n";

// signprobe as a user whose home is `home` runs it, seeing only the module
// files of `config`: no PIN, no module, no database unless `env` says so.
RunResult run_isolated(const ModuleConfig& config, const TempFolder& home, EnvOverrides env,
                       const std::vector<std::string>& hidden_files = {}) {
    EnvOverrides base = {{"SIGNPROBE_PIN", std::nullopt},  {"SIGNPROBE_MODULE", std::nullopt},
                         {"SIGNPROBE_NSSDB", std::nullopt}, {"SOFTHSM2_CONF", std::nullopt},
                         {"HOME", home.path().string()}};
    for (auto& [k, v] : env) base[k] = v;
    return run_process(config.isolated({SIGNPROBE_BINARY}, hidden_files), base);
}

// Every key of these databases is an RSA key that certutil made or pk12util
// imported, and NSS's softoken lets an RSA private key decrypt and unwrap:
// a key-exchange key.
std::optional<MadeKey> nss_made_key(const std::string&, const Bytes&) { return MadeKey{1, 1}; }

// What pkcs11-tool lists on the database through a module file of its own.
void add_peer(PeerListing& listing, const NssDatabase& db) {
    ModuleConfig peer_config;
    peer_config.add_module("nss", db.module_lines());
    Pkcs11Tool tool(p11kit_proxy_module_path(), {},
                    [&](const std::vector<std::string>& argv) { return peer_config.isolated(argv); });
    listing.add(tool, tool.token(kNssDatabaseToken), kSoftokn, nss_made_key);
}

PeerListing peer(const NssDatabase& db) {
    PeerListing listing;
    add_peer(listing, db);
    return listing;
}

// The rest of a run whose first certificate's key signed. The key was made
// inside the database, unknown to the test: the dumped signature is
// verified against the certificate, then stands in the expected report.
std::string signed_tail(const PeerListing& expected, const RunResult& r, bool pin) {
    Bytes signature = dumped_signature(r.out);
    EXPECT_TRUE(verify_sha1_rsa_signature(expected.value(0), "abc", signature)) << r.out;
    return (pin ? pin_lines(expected.spec(0)) : "") + kHashAndSign + signature_lines(signature) + kBanner;
}

// The database's first certificate, as the verdict names it.
Tested nss_tested(const PeerListing& listing) { return Tested(listing.name(0), kNssDatabaseToken); }

// A SoftHSM2 token with one certificate and its key pair, beside the NSS
// databases.
struct SoftHsmCertificate {
    TokenFolder folder;
    Token token;
    std::string name;
    Bytes id;
    RsaKey key;
    Bytes der;

    SoftHsmCertificate(const std::string& token_label, std::string certificate_name, Bytes key_id)
        : token(folder.add_token(token_label)),
          name(std::move(certificate_name)),
          id(std::move(key_id)),
          key(token.add_rsa_key_pair(id)),
          der(make_self_signed_certificate(key, {.common_name = name})) {
        add_certificate(token, name, id, der);
    }

    std::string key_part() const { return key_lines(token, id, 1); }
    std::string listed() const { return block(name, der.size(), key_part()); }
    std::string selected() const { return first(name, key_part(), 1) + kAcquire; }
};

TEST(Nss, SoftokenThroughAModuleFileWithInitArguments) {
    TempFolder home("home");
    TempFolder profile("profile");
    NssDatabase db(profile.path(), "profile password");
    db.generate_self_signed("Alice Martin", "CN=Alice Martin,O=Example");
    RsaKey imported = RsaKey::generate();
    db.import_pkcs12(imported, make_self_signed_certificate(imported, {.common_name = "Bob Imported"}),
                     "Bob Imported");
    ModuleConfig config;
    config.add_module("nss-profile", db.module_lines());

    PeerListing expected = peer(db);
    ASSERT_EQ(expected.size(), 2u);
    RunResult r = run_isolated(config, home, {{"SIGNPROBE_PIN", "profile password"}, {"SIGNPROBE_NSSDB", ""}});
    EXPECT_EQ(r.out, expected.head() + signed_tail(expected, r, true));
    if (expected.name(0) == "Bob Imported") {
        std::filesystem::path pem = profile.path() / "imported.pem";
        write_binary_file(pem, imported.private_key_pem());
        EXPECT_EQ(dumped_signature(r.out), openssl_cli_sign_sha1(pem, "abc"));
    }
    EXPECT_EQ(r.err, nss_tested(expected).signed_ok());
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// ~/.pki/nssdb as Chromium leaves it, with and without a password: the
// password is the PIN.
TEST(Nss, UserDatabaseIsPartOfTheStore) {
    struct Case {
        std::optional<std::string> password;
        std::optional<std::string> pin;
    } cases[] = {{std::nullopt, std::nullopt}, {"db password", "db password"}, {"db password", "wrong"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.value_or("(no password)") + " / " + c.pin.value_or("(no PIN)"));
        // NSS hands its objects out in the order of their ids, which each
        // certutil run counts on from the clock's low 30 bits of
        // microseconds: now and then the second run's come out lower. The
        // database is made again until the personal certificate lists
        // first, as the case needs.
        std::optional<TempFolder> home;
        std::optional<PeerListing> listed;
        for (int attempt = 0; attempt < 5 && !(listed && listed->size() == 2 && listed->name(0) == "Jeanne Martin");
             ++attempt) {
            home.emplace("home");
            NssDatabase db(home->path() / ".pki" / "nssdb", c.password);
            db.generate_self_signed("Jeanne Martin", "CN=Jeanne Martin,O=Example");
            RsaKey ca = RsaKey::generate();
            db.add_certificate(make_self_signed_certificate(ca, {.common_name = "Example CA"}), "Example CA");
            listed.emplace(peer(db));
        }
        const PeerListing& expected = *listed;
        ASSERT_EQ(expected.size(), 2u);
        ASSERT_EQ(expected.name(0), "Jeanne Martin") << "NSS listed the CA certificate first five times";
        EnvOverrides env;
        if (c.pin) env["SIGNPROBE_PIN"] = *c.pin;
        RunResult r = run_isolated(ModuleConfig(), *home, env);
        if (c.pin == c.password) {
            EXPECT_EQ(r.out, expected.head() + signed_tail(expected, r, c.pin.has_value()));
            EXPECT_EQ(r.err, nss_tested(expected).signed_ok());
            EXPECT_EQ(r.exit_code, 0) << r.describe();
        } else {
            EXPECT_EQ(r.out, expected.head() + pin_lines(expected.spec(0)) +
                                 "error with CryptSetProvParam...Last error : " + std::to_string(kWrongPin) +
                                 kHashAndSign + signing_failure(kNotAuthenticated));
            EXPECT_EQ(r.err, nss_tested(expected).wrong_pin_end("wrong PIN", ""));
            EXPECT_EQ(r.exit_code, 1) << r.describe();
        }
    }
}

// The user's database, another one named by SIGNPROBE_NSSDB (a Firefox
// profile, say), none when it is set but empty, and none beside
// SIGNPROBE_MODULE's one module.
TEST(Nss, WhichDatabaseIsInTheStore) {
    TempFolder home("home");
    TempFolder profile("profile");
    NssDatabase user_db(home.path() / ".pki" / "nssdb", std::nullopt);
    user_db.generate_self_signed("Home Certificate", "CN=Home Certificate");
    NssDatabase profile_db(profile.path(), std::nullopt);
    profile_db.generate_self_signed("Profile Certificate", "CN=Profile Certificate");
    SoftHsmCertificate alone("alone", "Alone", {0x01});

    PeerListing from_home = peer(user_db);
    RunResult r = run_isolated(ModuleConfig(), home, {});
    EXPECT_EQ(r.out, from_home.head() + signed_tail(from_home, r, false));
    EXPECT_EQ(r.err, nss_tested(from_home).signed_ok());

    PeerListing from_profile = peer(profile_db);
    r = run_isolated(ModuleConfig(), home, {{"SIGNPROBE_NSSDB", profile.path().string()}});
    EXPECT_EQ(r.out, from_profile.head() + signed_tail(from_profile, r, false));
    EXPECT_EQ(r.err, nss_tested(from_profile).signed_ok());

    r = run_isolated(ModuleConfig(), home, {{"SIGNPROBE_NSSDB", ""}});
    EXPECT_EQ(r.out, kEmptyStore);
    EXPECT_EQ(r.err, "signprobe: no certificate in the store; what it looked at:\n"
                     "  no PKCS#11 module: p11-kit's configuration names none\n" +
                         kEmptyStoreVerdict);

    r = run_isolated(ModuleConfig(), home,
                     {{"SIGNPROBE_MODULE", softhsm_module_path()}, {"SOFTHSM2_CONF", alone.folder.conf_path().string()}});
    EXPECT_EQ(r.out, alone.listed() + alone.selected() + kHashAndSign + signing_failure(kNotAuthenticated));
    EXPECT_EQ(r.err, Tested("Alone", "alone").not_signed(kNoPinNoTerminal, {kPipedPinNext}));
}

// The modules of the user's configuration come first, the NSS database
// after them: a card or token the user plugs in is what gets tested.
TEST(Nss, DatabaseComesAfterTheConfiguredModules) {
    TempFolder home("home");
    NssDatabase db(home.path() / ".pki" / "nssdb", std::nullopt);
    db.generate_self_signed("Software Certificate", "CN=Software Certificate");
    SoftHsmCertificate card("card", "Card Certificate", {0x0c});
    ModuleConfig config;
    config.add_module("softhsm2", {"module: " + softhsm_module_path()});

    PeerListing nss = peer(db);
    RunResult r =
        run_isolated(config, home, {{"SOFTHSM2_CONF", card.folder.conf_path().string()}, {"SIGNPROBE_PIN", "1234"}});
    // The token's key is the test's: the signature is OpenSSL's with it.
    Bytes reference = openssl_cli_sign_sha1(card.key.write_private_key_pem(card.folder.path()), "abc");
    EXPECT_EQ(r.out, card.listed() + nss.listing() + card.selected() + pin_lines(1) + kHashAndSign +
                         signature_lines(reference) + kBanner);
    EXPECT_EQ(r.err, Tested("Card Certificate", "card").signed_ok());
}

// A database that cannot be opened, or the softoken missing, is named on
// standard error with the reason; the rest of the store is still listed.
TEST(Nss, DatabaseThatCannotBeOpenedIsNamedAndSkipped) {
    TempFolder home("home");
    TempFolder other("other");
    std::filesystem::create_directory(other.path() / "empty");
    write_binary_file(other.path() / "plain-file", "not a database");
    std::filesystem::create_directory(other.path() / "garbage");
    write_binary_file(other.path() / "garbage" / "cert9.db", "not an SQLite file");
    NssDatabase db(home.path() / ".pki" / "nssdb", std::nullopt);
    db.generate_self_signed("Unreached", "CN=Unreached");
    TokenFolder softhsm;
    Token token = softhsm.add_token("still");
    RsaKey key = RsaKey::generate();
    Bytes der = make_self_signed_certificate(key, {.common_name = "Still Listed"});
    add_certificate(token, "Still Listed", {0x07}, der);
    ModuleConfig config;
    config.add_module("softhsm2", {"module: " + softhsm_module_path()});
    // Its key could be behind the login: without a PIN only signing fails.
    std::string still = block("Still Listed", der.size(), kNotFound) + first("Still Listed", "", 0) + kAcquire +
                        kHashAndSign + signing_failure(kNotAuthenticated);

    struct Case {
        std::string nssdb;  // "-": unset
        std::vector<std::string> hidden;
        std::string err;
    } cases[] = {
        {(other.path() / "missing").string(), {},
         "signprobe: NSS database " + (other.path() / "missing").string() + ": cannot be opened: no such folder\n"},
        {(other.path() / "empty").string(), {},
         "signprobe: NSS database " + (other.path() / "empty").string() +
             ": cannot be opened: no cert9.db in it (only the sql: format is read)\n"},
        {(other.path() / "plain-file").string(), {},
         "signprobe: NSS database " + (other.path() / "plain-file").string() + ": cannot be opened: not a folder\n"},
        {(other.path() / "garbage").string(), {},
         "signprobe: NSS database " + (other.path() / "garbage").string() +
             ": cannot be opened: its certificate database (cert9.db) cannot be read\n"},
        {"-", {softokn_module_path()},
         "signprobe: NSS database " + (home.path() / ".pki" / "nssdb").string() + ": skipped: NSS's softoken " +
             softokn_module_path() + " cannot be loaded: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nssdb);
        EnvOverrides env = {{"SOFTHSM2_CONF", softhsm.conf_path().string()}};
        if (c.nssdb != "-") env["SIGNPROBE_NSSDB"] = c.nssdb;
        RunResult r = run_isolated(config, home, env, c.hidden);
        EXPECT_EQ(r.out, still);
        // The loader's own reason ends the softoken's line.
        std::string verdict = Tested("Still Listed", "still").not_signed(kNoPinNoTerminal, {kPipedPinNext});
        ASSERT_GT(r.err.size(), verdict.size()) << r.err;
        std::string own = r.err.substr(0, r.err.size() - verdict.size());
        EXPECT_EQ(own.substr(0, c.err.size()), c.err);
        EXPECT_EQ(own.find('\n'), own.size() - 1) << r.err;
        EXPECT_EQ(r.err.substr(own.size()), verdict);
    }
}

// The softoken has one state per process: a database registered with a
// module file is listed, the user's database is then named and skipped.
TEST(Nss, SoftokenOpenedByAModuleFileLeavesTheUserDatabaseOut) {
    TempFolder home("home");
    TempFolder profile("profile");
    NssDatabase registered(profile.path(), std::nullopt);
    registered.generate_self_signed("Registered", "CN=Registered");
    NssDatabase user_db(home.path() / ".pki" / "nssdb", std::nullopt);
    user_db.generate_self_signed("Left Out", "CN=Left Out");
    ModuleConfig config;
    config.add_module("nss-profile", registered.module_lines());

    PeerListing expected = peer(registered);
    RunResult r = run_isolated(config, home, {});
    EXPECT_EQ(r.out, expected.head() + signed_tail(expected, r, false));
    EXPECT_EQ(r.err, "signprobe: NSS database " + (home.path() / ".pki" / "nssdb").string() +
                         ": cannot be opened: NSS's softoken is already open, through a p11-kit module file\n" +
                         nss_tested(expected).signed_ok());
}

// The softoken alone cannot be opened: it needs init arguments, which a
// module path cannot carry. The message says what does.
TEST(Nss, SoftokenAsTheOneModuleSaysItNeedsInitArguments) {
    TempFolder home("home");
    RunResult r = run_isolated(ModuleConfig(), home, {{"SIGNPROBE_MODULE", softokn_module_path()}});
    EXPECT_EQ(r.err, "signprobe: PKCS#11 module " + softokn_module_path() +
                         ": cannot be initialised: Invalid arguments (CKR_ARGUMENTS_BAD): it needs init arguments: "
                         "register it with a "
                         "p11-kit module file (x-init-reserved), or, for NSS's softoken, name the database with "
                         "SIGNPROBE_NSSDB\n" +
                         store_not_opened(named("NTE_PROV_DLL_NOT_FOUND", -2146893794)));
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
