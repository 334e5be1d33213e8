// Proves the test support library against real peers: what the fixture puts
// on a SoftHSM2 token must be what pkcs11-tool and OpenSSL see, and the
// process runner must hand back exactly what a child wrote.
#include "support/openssl_owners.h"
#include "support/openssl_check.h"
#include "support/process.h"
#include "support/softhsm_fixture.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>

#include <fstream>
#include <sstream>

namespace sptest {
namespace {

// The tool runs as a separate process with the folder's environment laid over it, so what it lists
// comes from the stored token and not from any state inside the test process. The caller's
// arguments follow --module, which means a test passes just the part that differs.
RunResult run_pkcs11_tool(const TokenFolder& folder, std::vector<std::string> args) {
    std::vector<std::string> argv = {SIGNPROBE_TEST_PKCS11_TOOL, "--module",
                                     softhsm_module_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env_overrides(folder.env()));
}

// Signs on the token with CKM_SHA1_RSA_PKCS, as the product does, using the
// private key with the given CKA_ID.
Bytes sign_on_token(Token& token, const Bytes& id, std::string_view message) {
    // The signature lives outside the callback because ASSERT_* can only leave a function that
    // returns void: a failure ends the lambda, not sign_on_token. If an early step fails, the
    // caller gets an empty signature back, and its own comparison fails as well.
    Bytes signature;
    token.with_session([&](const Session& s) {
        std::vector<CK_OBJECT_HANDLE> keys =
            s.find({attr_ulong(CKA_CLASS, CKO_PRIVATE_KEY), attr_bytes(CKA_ID, id)});
        ASSERT_EQ(keys.size(), 1u);
        // This mechanism hashes and pads inside the token, so C_Sign below gets the message
        // itself. Passing a SHA-1 digest here would sign the digest of the digest.
        CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(s.functions->C_SignInit(s.handle, &mechanism, keys[0]), CKR_OK);
        Bytes data(message.begin(), message.end());
        // C_Sign is called twice. With a null buffer it stores the length needed in size and
        // leaves the operation open; the second call signs and closes it. A 2048-bit key gives
        // 256.
        CK_ULONG size = 0;
        ASSERT_EQ(s.functions->C_Sign(s.handle, data.data(), static_cast<CK_ULONG>(data.size()),
                                      nullptr, &size),
                  CKR_OK);
        signature.resize(size);
        ASSERT_EQ(s.functions->C_Sign(s.handle, data.data(), static_cast<CK_ULONG>(data.size()),
                                      signature.data(), &size),
                  CKR_OK);
        // The second call sets size to the bytes really written, which may be fewer than the
        // length first announced, so the buffer is cut to that.
        signature.resize(size);
    });
    return signature;
}

TEST(TokenFolder, TwoTokensWithCertificatesAreSeenByPkcs11Tool) {
    TokenFolder folder;
    Token alice = folder.add_token("alice");
    Token bob = folder.add_token("bob", "87654321", "4321");
    EXPECT_NE(alice.serial(), bob.serial());
    EXPECT_FALSE(alice.serial().empty());

    const Bytes id1 = {0x01};
    RsaKey key = alice.add_rsa_key_pair(id1);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Alice"});
    add_certificate(alice, "alice cert", id1, der);
    // CKA_VALUE is stored without being parsed, so bytes that are no certificate still make a
    // certificate object. It has to show up in the listing like the others.
    add_certificate(alice, "garbage", {0x02}, to_bytes("not a certificate"));
    add_certificate(alice, std::string("bad \xff\xfe utf8"), {0x03}, der);
    add_certificate(bob, "bob cert", {0x09}, der);

    // The second argument is the login flag: without a PIN, alice shows her good certificate, the
    // garbage one and the one with the broken label, which makes three.
    EXPECT_EQ(alice.count_objects(CKO_CERTIFICATE, false), 3u);
    EXPECT_EQ(bob.count_objects(CKO_CERTIFICATE, false), 1u);

    RunResult r = run_pkcs11_tool(folder, {"--token-label", "alice", "--list-objects",
                                           "--type", "cert"});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    EXPECT_NE(r.out.find("label:      alice cert\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("label:      garbage\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("label:      bad \xff\xfe utf8\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("subject:    DN: CN=Alice"), std::string::npos) << r.out;
    // Both tokens are reached through the same module and environment, so this also shows that
    // --token-label keeps the listing to one token.
    EXPECT_EQ(r.out.find("bob cert"), std::string::npos) << r.out;

    r = run_pkcs11_tool(folder, {"--token-label", "bob", "--list-objects", "--type", "cert"});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    EXPECT_NE(r.out.find("label:      bob cert\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ID:         09\n"), std::string::npos) << r.out;

    // The user PIN set by the fixture is the one the token accepts.
    r = run_pkcs11_tool(folder, {"--token-label", "bob", "--login", "--pin", "4321",
                                 "--list-objects", "--type", "cert"});
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    // The same command with a PIN that is not bob's has to fail. Without this half, the success
    // above could come from a token that accepts whatever it is given.
    r = run_pkcs11_tool(folder, {"--token-label", "bob", "--login", "--pin", "1234",
                                 "--list-objects", "--type", "cert"});
    EXPECT_FALSE(r.exited && r.exit_code == 0) << r.describe();
}

TEST(TokenFolder, FoldersOneAfterAnotherSeeOnlyTheirOwnTokens) {
    // The lambda returns the listing, so it has to use EXPECT_*; an ASSERT_* would not compile in
    // a function with a return value. A failed run therefore still hands back its output.
    auto slots_of = [](const TokenFolder& folder) {
        RunResult r = run_pkcs11_tool(folder, {"--list-token-slots"});
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
        return r.out;
    };
    TokenFolder first;
    Token a = first.add_token("first-a");
    {
        // The second folder is created while the first is alive and destroyed at the closing
        // brace. The module must follow the environment of whichever folder is in use, not the one
        // it saw first.
        TokenFolder second;
        Token b = second.add_token("second-b");
        add_certificate(b, "in second", {0x01}, to_bytes("x"));
        std::string listing = slots_of(second);
        EXPECT_NE(listing.find("second-b"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("first-a"), std::string::npos) << listing;
    }
    // The first folder still works after the second one has come and gone,
    // and a token added later does not hide the earlier one.
    add_certificate(a, "in first", {0x01}, to_bytes("y"));
    Token c = first.add_token("first-c");
    add_certificate(c, "in first c", {0x01}, to_bytes("z"));
    EXPECT_EQ(a.count_objects(CKO_CERTIFICATE), 1u);
    EXPECT_EQ(c.count_objects(CKO_CERTIFICATE), 1u);
    std::string listing = slots_of(first);
    EXPECT_NE(listing.find("first-a"), std::string::npos) << listing;
    EXPECT_NE(listing.find("first-c"), std::string::npos) << listing;
}

TEST(TokenFolder, PrivateKeyVisibilityFollowsCkaPrivateAndLogin) {
    struct Case {
        bool is_private;
        bool login;
        std::size_t private_keys;
    };
    // A private object can be seen only after login, so just the first row expects nothing. The
    // last two rows show that with CKA_PRIVATE false the login makes no difference.
    const Case cases[] = {
        {true, false, 0},
        {true, true, 1},
        {false, false, 1},
        {false, true, 1},
    };
    TokenFolder folder;
    Token hidden = folder.add_token("hidden");
    Token open = folder.add_token("open");
    // Both tokens get the same key and the same id, so the private flag is the one thing that can
    // account for different counts.
    RsaKey key = RsaKey::generate(1024);
    hidden.import_rsa_key_pair(key, {0x01});
    open.import_rsa_key_pair(key, {0x01}, {.private_key_is_private = false});
    for (const Case& c : cases) {
        Token& token = c.is_private ? hidden : open;
        SCOPED_TRACE(testing::Message() << "private=" << c.is_private << " login=" << c.login);
        EXPECT_EQ(token.count_objects(CKO_PRIVATE_KEY, c.login), c.private_keys);
        // The public half stays visible in all four cases. A zero count above is thus a hidden key
        // and not a failed import or an unreadable token.
        EXPECT_EQ(token.count_objects(CKO_PUBLIC_KEY, c.login), 1u);
    }
}

TEST(TokenFolder, KeyOptionsBecomeAttributes) {
    TokenFolder folder;
    Token token = folder.add_token("opts");
    RsaKey key = RsaKey::generate(1024);
    // Key 1 takes the default options and is the baseline. Keys 2 to 4 each change something, and
    // the distinct ids let the checks below tell them apart.
    token.import_rsa_key_pair(key, {0x01});
    token.import_rsa_key_pair(key, {0x02},
                              {.decrypt = false, .unwrap = true, .wrap = true,
                               .label = std::string("labelled")});
    token.import_rsa_key_pair(key, {0x03}, {.with_public_key = false});
    token.import_rsa_key_pair(key, {0x04}, {.with_private_key = false});

    // No login argument is given here, and the private keys are found although they carry
    // CKA_PRIVATE, so this session is a logged-in one. The sessions opened with false elsewhere
    // would not see them.
    token.with_session([&](const Session& s) {
        auto one = [&](CK_OBJECT_CLASS cls, unsigned char id) {
            std::vector<CK_OBJECT_HANDLE> found =
                s.find({attr_ulong(CKA_CLASS, cls), attr_bytes(CKA_ID, {id})});
            return found;
        };
        // A CK_BBOOL is a single byte, so the attribute must be exactly one byte holding CK_TRUE.
        // A missing or longer value counts as false.
        auto flag = [&](CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
            return s.get(o, t) == Bytes{CK_TRUE};
        };
        auto p1 = one(CKO_PRIVATE_KEY, 1);
        auto p2 = one(CKO_PRIVATE_KEY, 2);
        auto u2 = one(CKO_PUBLIC_KEY, 2);
        // These sizes are asserted, not just expected, because the checks below index element 0;
        // on an empty vector that would be undefined behaviour.
        ASSERT_EQ(p1.size(), 1u);
        ASSERT_EQ(p2.size(), 1u);
        ASSERT_EQ(u2.size(), 1u);
        EXPECT_TRUE(flag(p1[0], CKA_SIGN));
        EXPECT_TRUE(flag(p1[0], CKA_DECRYPT));
        EXPECT_FALSE(flag(p1[0], CKA_UNWRAP));
        EXPECT_TRUE(flag(p1[0], CKA_PRIVATE));
        EXPECT_FALSE(flag(p2[0], CKA_DECRYPT));
        EXPECT_TRUE(flag(p2[0], CKA_UNWRAP));
        EXPECT_TRUE(flag(u2[0], CKA_WRAP));
        // Turning off decrypt on the pair also clears CKA_ENCRYPT on the public half, just as
        // unwrap and wrap land on the private and the public half respectively.
        EXPECT_FALSE(flag(u2[0], CKA_ENCRYPT));
        EXPECT_EQ(s.get(p2[0], CKA_LABEL), to_bytes("labelled"));
        EXPECT_EQ(s.get(u2[0], CKA_LABEL), to_bytes("labelled"));
        EXPECT_EQ(s.get(u2[0], CKA_MODULUS), key.modulus());
        // Leaving out one half must not affect the other: id 3 has a private key alone and id 4 a
        // public key alone.
        EXPECT_EQ(one(CKO_PUBLIC_KEY, 3).size(), 0u);
        EXPECT_EQ(one(CKO_PRIVATE_KEY, 3).size(), 1u);
        EXPECT_EQ(one(CKO_PRIVATE_KEY, 4).size(), 0u);
        EXPECT_EQ(one(CKO_PUBLIC_KEY, 4).size(), 1u);
    });
}

TEST(TokenFolder, CertificateAttributesAreStoredAsGiven) {
    RsaKey key = RsaKey::generate(1024);
    const Bytes der = make_self_signed_certificate(key, {.common_name = "Round Trip"});
    struct Case {
        const char* what;
        std::optional<std::string> label;
        Bytes id;
        Bytes value;
    };
    // Each row needs an id of its own, since the check looks objects up by id. The label with NULs
    // is built with an explicit length of 4; from a plain literal, std::string would stop at the
    // first NUL and store just "a". Every row must also have a label, because the check
    // dereferences it.
    const Case cases[] = {
        {"empty label", std::string(), {0x01}, der},
        {"long label", std::string(1000, 'L'), {0x02}, der},
        {"non-ASCII UTF-8", std::string("Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x94\x91"), {0x03}, der},
        {"invalid UTF-8", std::string("\xc3(\xa0\xa1\xff"), {0x04}, der},
        {"NUL inside", std::string("a\0b\0", 4), {0x05}, der},
        {"1 KiB id", std::string("big id"), Bytes(1024, 0xab), der},
        {"empty id", std::string("no id"), {}, der},
        {"garbage value", std::string("garbage"), {0x06}, to_bytes("\x30\x82garbage")},
        {"empty value", std::string("empty"), {0x07}, {}},
    };
    TokenFolder folder;
    Token token = folder.add_token("roundtrip");
    // All nine objects are stored before the first is read back, so each search has to pick one
    // out of the full set.
    for (const Case& c : cases) {
        add_certificate(token, c.label, c.id, c.value);
    }
    token.with_session(
        [&](const Session& s) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                // For the row with no id, the template carries a zero-length CKA_ID. That must
                // match the one object whose id is empty and not act as a wildcard, which would
                // find all nine.
                std::vector<CK_OBJECT_HANDLE> found = s.find(
                    {attr_ulong(CKA_CLASS, CKO_CERTIFICATE), attr_bytes(CKA_ID, c.id)});
                ASSERT_EQ(found.size(), 1u);
                EXPECT_EQ(s.get(found[0], CKA_LABEL), to_bytes(*c.label));
                EXPECT_EQ(s.get(found[0], CKA_VALUE), c.value);
            }
        },
        false);
}

TEST(TokenFolder, CertificateWithoutLabelAndRawObjects) {
    TokenFolder folder;
    Token token = folder.add_token("raw");
    // std::nullopt leaves CKA_LABEL out of the template altogether, unlike the empty string in the
    // test above, which is sent as a zero-length label.
    add_certificate(token, std::nullopt, {0x01}, to_bytes("v"));
    add_raw_object(token, {attr_ulong(CKA_CLASS, CKO_DATA), attr_bool(CKA_TOKEN, true),
                           attr_bool(CKA_PRIVATE, false), attr_text(CKA_LABEL, "data"),
                           attr_bytes(CKA_VALUE, Bytes(1024, 0x5a))});
    token.with_session(
        [&](const Session& s) {
            auto certs = s.find({attr_ulong(CKA_CLASS, CKO_CERTIFICATE)});
            ASSERT_EQ(certs.size(), 1u);
            // SoftHSM gives an object created without CKA_LABEL an empty one.
            EXPECT_EQ(s.get(certs[0], CKA_LABEL), Bytes{});
            auto data = s.find({attr_ulong(CKA_CLASS, CKO_DATA)});
            ASSERT_EQ(data.size(), 1u);
            EXPECT_EQ(s.get(data[0], CKA_VALUE), Bytes(1024, 0x5a));
        },
        false);
    // Errors name the call and the code.
    try {
        // With just the class given, the template lacks attributes that a certificate object
        // requires, so the token rejects it.
        add_raw_object(token, {attr_ulong(CKA_CLASS, CKO_CERTIFICATE)});
        FAIL() << "an incomplete certificate was accepted";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The number
        // after 0x is left open.
        EXPECT_EQ(std::string(e.what()).rfind("C_CreateObject failed: CKR 0x", 0), 0u) << e.what();
    }
}

// The certificates on the folder's tokens as the product would count them:
// the module loaded and initialised in-process through p11-kit, then let go.
std::size_t certificates_via_p11kit(const TokenFolder& folder) {
    // The variables must be in place before the module is initialised, since SoftHSM finds its
    // token folder through them at that point. They are put back when the function returns.
    ScopedEnvironment env(folder.env());
    CK_FUNCTION_LIST* module = p11_kit_module_load(softhsm_module_path().c_str(), 0);
    EXPECT_NE(module, nullptr) << p11_kit_message();
    if (module == nullptr) {
        return std::size_t{0};
    }
    EXPECT_EQ(p11_kit_module_initialize(module), CKR_OK);
    CK_SLOT_ID slots[8];
    // On input count is the capacity of slots, on output the number of slots filled in.
    CK_ULONG count = 8;
    EXPECT_EQ(module->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    std::size_t certificates = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SESSION_HANDLE session;
        // The session is opened without a login, which is enough because the certificates are
        // public objects. SoftHSM lists one uninitialised slot beside the tokens, and opening a
        // session there fails.
        if (module->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
            continue;  // the free slot
        }
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE match{CKA_CLASS, &cls, sizeof cls};
        module->C_FindObjectsInit(session, &match, 1);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        // One call fetches at most 16 handles, so the result is capped at 16 per token; the
        // callers store one or two.
        module->C_FindObjects(session, found, 16, &n);
        module->C_FindObjectsFinal(session);
        certificates += n;
        module->C_CloseSession(session);
    }
    // Finalising comes before the release. If the module stayed initialised, the fixture's next
    // use of it would be refused, as the test below provokes on purpose.
    EXPECT_EQ(p11_kit_module_finalize(module), CKR_OK);
    p11_kit_module_release(module);
    return certificates;
}

// The product loads the same module in-process through p11-kit; the fixture
// must leave it uninitialised so that both can take turns.
TEST(TokenFolder, TakesTurnsWithP11KitInTheSameProcess) {
    TokenFolder folder;
    Token token = folder.add_token("turns");
    add_certificate(token, "before", {0x01}, to_bytes("v"));

    EXPECT_EQ(certificates_via_p11kit(folder), 1u);
    // This write works only if the helper above really let go of the module, and the final count
    // of 2 in turn needs the fixture to have let go of it.
    add_certificate(token, "after", {0x02}, to_bytes("w"));
    {
        // While someone else holds the module initialised the fixture
        // refuses, and leaves it initialised for them.
        ScopedEnvironment env(folder.env());
        CK_FUNCTION_LIST* module = p11_kit_module_load(softhsm_module_path().c_str(), 0);
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(p11_kit_module_initialize(module), CKR_OK);
        try {
            add_certificate(token, "refused", {0x03}, to_bytes("x"));
            ADD_FAILURE() << "the fixture initialised a module that was in use";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("CKR_CRYPTOKI_ALREADY_INITIALIZED"),
                      std::string::npos)
                << e.what();
        }
        // A null list asks for the number of slots alone. CKR_OK proves that the module is still
        // initialised: had the refused fixture finalised it, the call would return
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        CK_ULONG count = 0;
        EXPECT_EQ(module->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(p11_kit_module_finalize(module), CKR_OK);
        p11_kit_module_release(module);
    }
    // The two are "before" and "after": the refused call left no object behind.
    EXPECT_EQ(certificates_via_p11kit(folder), 2u);
    EXPECT_EQ(token.count_objects(CKO_CERTIFICATE), 2u);
}

TEST(TokenFolder, BulkCertificates) {
    TokenFolder folder(TokenFolder::Storage::memory);
    Token token = folder.add_token("bulk");
    add_certificates_bulk(token, 300, to_bytes("same value"));
    // The callback receives an index starting at 0, so five calls make "made 0" to "made 4". The
    // index goes into one byte of the id, which keeps ids distinct up to 256 certificates.
    add_certificates_bulk(token, 5, [](std::size_t i) {
        CertificateObject c;
        c.label = "made " + std::to_string(i);
        c.id = {0xee, static_cast<unsigned char>(i)};
        c.value = to_bytes("value " + std::to_string(i));
        return c;
    });
    EXPECT_EQ(token.count_objects(CKO_CERTIFICATE, false), 305u);
    token.with_session(
        [&](const Session& s) {
            auto found = s.find({attr_text(CKA_LABEL, "cert-00299")});
            ASSERT_EQ(found.size(), 1u);
            // The id is the index as four big-endian bytes: 299 is 0x012b, hence 00 00 01 2b.
            // Label and id thus come from the same counter, and the last of the 300 has index 299.
            EXPECT_EQ(s.get(found[0], CKA_ID), (Bytes{0, 0, 0x01, 0x2b}));
            found = s.find({attr_text(CKA_LABEL, "made 4")});
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(s.get(found[0], CKA_VALUE), to_bytes("value 4"));
        },
        false);
}

TEST(Certificates, NamesAndIssuerAsOpensslPrintsThem) {
    RsaKey ca = RsaKey::generate(1024);
    RsaKey user = RsaKey::generate(1024);
    NameFields ca_name{.common_name = "Test CA", .organization = "Example"};
    Bytes der = make_certificate(user,
                                 {.common_name = "Alice",
                                  .organization = "Example",
                                  .organizational_unit = "Signing",
                                  .email_address = "alice@example.org"},
                                 ca, ca_name);
    // The entries are encoded in the order given, and CN may repeat. RFC 2253 output runs from
    // last to first, so C=FR, CN=A, CN=B is printed as CN=B,CN=A,C=FR.
    Bytes self = make_self_signed_certificate(user, {.entries = {{"C", "FR"}, {"CN", "A"}, {"CN", "B"}}});
    Bytes empty = make_self_signed_certificate(user);

    TokenFolder folder;
    // Each call writes over the same c.der, which is fine because openssl has finished reading it
    // before the next call.
    auto print = [&](const Bytes& cert) {
        std::string file = folder.write_file("c.der", std::string(cert.begin(), cert.end()));
        RunResult r = run_process({"openssl", "x509", "-inform", "DER", "-in", file, "-noout",
                                   "-subject", "-issuer", "-nameopt", "RFC2253"});
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
        return r.out;
    };
    // Read backwards, this shows that the named fields are encoded as O, OU, CN, emailAddress,
    // whatever order the caller lists them in.
    EXPECT_EQ(print(der),
              "subject=emailAddress=alice@example.org,CN=Alice,OU=Signing,O=Example\n"
              "issuer=CN=Test CA,O=Example\n");
    EXPECT_EQ(print(self), "subject=CN=B,CN=A,C=FR\nissuer=CN=B,CN=A,C=FR\n");
    EXPECT_EQ(print(empty), "subject=\nissuer=\n");

    X509Owner cert = parse_x509(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_verify(cert.get(), ca.pkey()), 1);
    // X509_verify returns 1 for a match, 0 for a mismatch and a negative number for an error, so
    // any value but 1 counts as a rejection.
    EXPECT_NE(X509_verify(cert.get(), user.pkey()), 1);
}

TEST(Signatures, TokenKeyOpensslCliAndVerifierAgree) {
    TokenFolder folder;
    Token token = folder.add_token("sign");
    const Bytes id = {0x42};
    RsaKey key = token.add_rsa_key_pair(id);
    EXPECT_EQ(key.bits(), 2048u);
    Bytes der = make_self_signed_certificate(key, {.common_name = "Signer"});
    Bytes other = make_self_signed_certificate(RsaKey::generate(2048), {.common_name = "Other"});

    Bytes cli = openssl_cli_sign_sha1(key.write_private_key_pem(folder.path()), "abc");
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. The size is asserted
    // because the code below changes byte 100.
    ASSERT_EQ(cli.size(), 256u);
    EXPECT_TRUE(verify_sha1_rsa_signature(der, "abc", cli));
    EXPECT_TRUE(verify_sha1_rsa_signature(key.pkey(), "abc", cli));
    EXPECT_FALSE(verify_sha1_rsa_signature(der, "abd", cli));
    // The other key has the same size, so the signature is rejected for the wrong key and not for
    // a wrong length.
    EXPECT_FALSE(verify_sha1_rsa_signature(other, "abc", cli));
    Bytes flipped = cli;
    flipped[100] ^= 1;
    EXPECT_FALSE(verify_sha1_rsa_signature(der, "abc", flipped));
    // The order of a little-endian (reversed) signature is not accepted.
    Bytes reversed(cli.rbegin(), cli.rend());
    EXPECT_FALSE(verify_sha1_rsa_signature(der, "abc", reversed));

    // PKCS#1 v1.5 is deterministic: the imported key signs exactly like the
    // PEM it came from.
    EXPECT_EQ(to_hex(sign_on_token(token, id, "abc")), to_hex(cli));
    // This is the published SHA-1 test vector for "abc". It ties the sha1 helper to a fixed value,
    // independent of the RSA checks above.
    EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Process, SeparatesStreamsAndReportsTheEnd) {
    // The shell's printf turns \0 into a NUL byte, so the child writes four bytes, o NUL u t. A
    // runner that handled output as a C string would return just "o".
    RunResult r = run_process({"sh", "-c", "printf 'o\\0ut'; printf err >&2; exit 3"});
    EXPECT_EQ(r.out, std::string("o\0ut", 4));
    EXPECT_EQ(r.err, "err");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);

    // $$ is the shell's own process id, so the shell itself dies of the signal. Such an end is
    // reported through signal, with exited false, and not as an exit code.
    r = run_process({"sh", "-c", "kill -SEGV $$"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGSEGV);

    ProcessOptions slow;
    // The limit of 300 ms is far below the 30 s sleep, so the runner has to kill the child. What
    // the child wrote before that must still be returned.
    slow.timeout = std::chrono::milliseconds(300);
    r = run_process({"sh", "-c", "echo started; sleep 30"}, slow);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");

    // A program that cannot be started is an exception, not a result with an exit code, so a test
    // cannot mistake it for a failing program. One name is a path, the other needs a PATH lookup.
    EXPECT_THROW(run_process({"/nonexistent/program"}), std::runtime_error);
    EXPECT_THROW(run_process({"no-such-program-anywhere"}), std::runtime_error);
}

TEST(Process, StdinAndEnvironment) {
    std::string big(1 << 20, 'x');  // more than a pipe holds
    RunResult r = run_process({"wc", "-c"}, {}, big);
    EXPECT_EQ(r.out, std::to_string(big.size()) + "\n");

    r = run_process({"cat"});
    EXPECT_EQ(r.out, "");  // /dev/null when no input is given
    EXPECT_TRUE(r.exited && r.exit_code == 0);

    {
        // The variable is set in the test process itself, so a child would inherit it. An override
        // of std::nullopt must remove it: ${NAME-unset}, without a colon, prints "unset" only for
        // a variable that does not exist and an empty string for an empty one.
        ScopedEnvironment outer(std::map<std::string, std::string>{{"SPTEST_REMOVED", "present"}});
        r = run_process({"sh", "-c", "echo \"${SPTEST_SET-unset} ${SPTEST_REMOVED-unset}\""},
                        {{"SPTEST_SET", "v a l"}, {"SPTEST_REMOVED", std::nullopt}});
        EXPECT_EQ(r.out, "v a l unset\n");
        // With no overrides the child sees the value again, so the removal touched that one child
        // and not the test's own environment.
        r = run_process({"sh", "-c", "echo \"${SPTEST_REMOVED-unset}\""});
        EXPECT_EQ(r.out, "present\n");
    }
    EXPECT_EQ(std::getenv("SPTEST_REMOVED"), nullptr);

    // A child that stops reading early must not take the test down.
    r = run_process({"head", "-c", "1"}, {}, big);
    EXPECT_EQ(r.out, "x");
}

TEST(Process, PtyAnswersAPromptOnDevTty) {
    // The script talks to /dev/tty for the prompt and the answer but reports on stdout and stderr,
    // so the three channels can be checked separately. tty succeeds only when stdin is a terminal,
    // which is what "on-a-tty" confirms.
    const std::string script =
        "stty -echo; printf 'PIN: ' >/dev/tty; read x </dev/tty; stty echo; "
        "echo \"got:$x\"; tty >/dev/null && echo on-a-tty >&2";
    ProcessOptions options;
    options.use_pty = true;
    options.pty_input = "1234\n";
    // The answer is held back until this text appears on the terminal. By then stty has already
    // switched echo off; typed earlier, the PIN could be echoed.
    options.pty_input_after = "PIN: ";
    RunResult r = run_process({"sh", "-c", script}, options);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    EXPECT_EQ(r.out, "got:1234\n");
    EXPECT_EQ(r.err, "on-a-tty\n");
    EXPECT_EQ(r.terminal, "PIN: ");  // nothing echoed
    // The echo state is an optional value, so it has to be present before the next line
    // dereferences it. False means that echo was off when the answer was typed.
    ASSERT_TRUE(r.echo_at_input.has_value());
    EXPECT_FALSE(*r.echo_at_input);

    // Without stty -echo the answer shows on the terminal.
    options.pty_input_after = "? ";
    r = run_process({"sh", "-c", "printf '? ' >/dev/tty; read x </dev/tty; echo \"got:$x\""},
                    options);
    EXPECT_EQ(r.out, "got:1234\n");
    // The typed newline comes back as \r\n because the terminal translates line ends on output.
    // The child still reads a plain line, as the stdout check shows.
    EXPECT_EQ(r.terminal, "? 1234\r\n");
    // value_or(false) makes a missing record fail the check instead of throwing.
    EXPECT_TRUE(r.echo_at_input.value_or(false));

    // A prompt that never comes: the input is never typed.
    options.pty_input_after = "never";
    // The child ends without showing the prompt. The run must finish with it rather than wait for
    // the text, and pty_input_sent tells the caller that nothing was typed.
    r = run_process({"sh", "-c", "echo done"}, options);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_FALSE(r.pty_input_sent);
}

}  // namespace
}  // namespace sptest
