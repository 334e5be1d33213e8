// The platform operations called in-process on SoftHSM2 tokens, for what the
// run's report cannot show: sizes handed back, handles, codes per thread and
// the edges of the caller's buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "report_text.h"
#include "support/ec_keys.h"
#include "support/openssl_check.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;

// The token tests put a certificate, with its key pair or only part of it, on a fresh SoftHSM2
// token, point the environment at that token's folder, and then call the platform in the order a
// signing run needs: open the store, enumerate, acquire the key, create and feed a hash, present
// the PIN, sign. Error codes are read right after the failing call, because a later call may
// replace them. Two of the StoreOpen tests start the built program instead and check its output.
// Signatures come back least significant byte first, so they are reversed before OpenSSL verifies
// them.
std::u16string wide(const WCHAR* text) { return text; }

// The folder's tokens, opened as the run opens them; closed at the end.
class OpenStore {
public:
    // The store is opened in the body, not in the initializer list: store is declared before env_,
    // so an initializer for it would run before the token folder's environment is in place.
    explicit OpenStore(const TokenFolder& folder) : env_(folder.env()) {
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My");
    }
    // This body runs before env_ is destroyed, so the store closes while the folder's environment
    // still holds. A failed open leaves store null, and then there is nothing to close.
    ~OpenStore() {
        if (store != nullptr) CertCloseStore(store, 0);
    }
    // A null previous context starts the enumeration afresh, so repeated calls begin at the first
    // certificate again. The result is null when the store failed to open a certificate, which
    // callers check here or through the acquired provider.
    PCCERT_CONTEXT first() const { return CertEnumCertificatesInStore(store, nullptr); }

    HCERTSTORE store = nullptr;

private:
    ScopedEnvironment env_;
};

// The members are initialised in declaration order and each needs the one before it: the token is
// made in the folder, and the key pair is made on the token.
struct Signer {
    TokenFolder folder;
    Token token;
    RsaKey key;
    Bytes der;

    // The key pair and the certificate share the id 0x0A, which ties them together on the token.
    // The label differs from the certificate's common name, so a test that reads back "signer"
    // knows the name came from the label.
    explicit Signer(const std::optional<std::string>& label = "signer", RsaKeyOptions options = {})
        : token(folder.add_token("platform")), key(token.add_rsa_key_pair({0x0A}, 2048, options)) {
        der = make_self_signed_certificate(key, {.common_name = "Common Name"});
        add_certificate(token, label, {0x0A}, der);
    }
};

struct Acquired {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD spec = 0;
    BOOL release = TRUE;
};

// EXPECT is used because ASSERT cannot return from a function that yields a value. A failed
// acquisition therefore still returns, and callers ASSERT that provider is not 0 before using it.
Acquired acquire_cached(PCCERT_CONTEXT certificate) {
    Acquired a;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &a.provider, &a.spec,
                                                  &a.release));
    return a;
}

TEST(StoreOpen, OnlyTheCurrentUsersPersonalStore) {
    Signer s;
    ScopedEnvironment env(s.folder.env());
    // "mY" opens, so the name is compared without regard to case, while "Myself" is refused, so a
    // matching beginning is not enough. A null name is an unknown store like "Root", and a store
    // location other than the current user has an error code of its own.
    struct Case {
        LPCSTR provider;
        DWORD flags;
        const WCHAR* name;
        DWORD error;  // 0: opens
    } cases[] = {
        {CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"My", 0},
        {CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"mY", 0},
        {CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"Root", ERROR_FILE_NOT_FOUND},
        {CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"Myself", ERROR_FILE_NOT_FOUND},
        {CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, nullptr, ERROR_FILE_NOT_FOUND},
        {CERT_STORE_PROV_SYSTEM_W, 0x00020000u /* local machine */, u"My", E_INVALIDARG},
        {reinterpret_cast<LPCSTR>(2) /* memory */, CERT_SYSTEM_STORE_CURRENT_USER, u"My", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Clearing the code first means that an expected error can only come from this call, not
        // from the row before.
        SetLastError(0);
        HCERTSTORE store = CertOpenStore(c.provider, 0, 0, c.flags, c.name);
        if (c.error == 0) {
            ASSERT_NE(store, nullptr);
            // A handle alone would not show that the token was read; the signer's certificate must
            // also be found through it.
            EXPECT_NE(CertEnumCertificatesInStore(store, nullptr), nullptr);
            EXPECT_TRUE(CertCloseStore(store, 0));
        } else {
            EXPECT_EQ(store, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(StoreOpen, ModuleThatCannotBeLoadedIsNamedAndFatal) {
    TokenFolder folder;
    std::map<std::string, std::string> env = folder.env();
    env["SIGNPROBE_MODULE"] = (folder.path() / "missing-module.so").string();
    RunResult r = run_process({SIGNPROBE_BINARY}, env_overrides(env, {{"SIGNPROBE_PIN", std::nullopt}}));
    EXPECT_EQ(r.out, "error with CertOpenStore\nerror num -2146893794\n");  // NTE_PROV_DLL_NOT_FOUND
    // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
    // loader's own reason follows the prefix and is left open.
    EXPECT_EQ(r.err.rfind("signprobe: PKCS#11 module " + env["SIGNPROBE_MODULE"] + ": cannot be loaded: ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(StoreOpen, WithoutModuleSettingTheP11KitModulesAreUsed) {
    Signer s;
    std::map<std::string, std::string> env = s.folder.env();
    RunResult direct = run_process({SIGNPROBE_BINARY}, env_overrides(env, {{"SIGNPROBE_PIN", std::nullopt}}));
    // The second run differs only in having SIGNPROBE_MODULE unset, so any difference in output
    // comes from how the module was found.
    RunResult through_p11kit =
        run_process({SIGNPROBE_BINARY},
                    env_overrides(env, {{"SIGNPROBE_PIN", std::nullopt}, {"SIGNPROBE_MODULE", std::nullopt}}));
    // The configured SoftHSM2 module reads the same folder; the trust-policy
    // module's anchors are not the user's certificates.
    EXPECT_EQ(through_p11kit.out, direct.out);
    EXPECT_EQ(through_p11kit.out.find("Nom du certificat"), 1u);
    // The heading was found at index 1; searching on from index 2 finds no other, so exactly one
    // certificate was listed.
    EXPECT_EQ(through_p11kit.out.find("Nom du certificat", 2), std::string::npos) << through_p11kit.out;
    EXPECT_EQ(direct.err, report::Tested("signer", "platform").not_signed(report::kNoPinNoTerminal, {report::kPipedPinNext}));
    EXPECT_EQ(through_p11kit.err, direct.err);
}

TEST(Enumeration, EndsWithNotFoundAndCertificatesOutliveTheClose) {
    Signer s;
    ScopedEnvironment env(s.folder.env());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT held = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(held, nullptr);
    // In Win32 the enumeration frees the previous context it is handed. Here held must stay
    // readable after this call, and after the store is closed, because its bytes and name are
    // checked below.
    EXPECT_EQ(CertEnumCertificatesInStore(store, held), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_EQ(Bytes(held->pbCertEncoded, held->pbCertEncoded + held->cbCertEncoded), s.der);
    WCHAR name[100];
    CertGetNameStringW(held, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, 100);
    EXPECT_EQ(wide(name), u"signer");
    // Closing the same handle twice must fail cleanly, so the platform has to recognise a handle
    // that is no longer open.
    EXPECT_FALSE(CertCloseStore(store, 0));
}

// The label's literal is split before "c" because c is a hex digit: written together, \x80c would
// be read as a single escape.
TEST(Names, CutToTheCapacityNeverInsideASurrogatePair) {
    // "ab" then U+1F600 (two units) then "c": 5 units and the terminator.
    Signer s("ab\xF0\x9F\x98\x80" "c");
    OpenStore open(s.folder);
    PCCERT_CONTEXT c = open.first();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 6u);
    // The returned count includes the terminator. Capacity 4 leaves room for three units, "ab" and
    // half of the pair; the half is dropped, so the count is 3, not 4. Capacity 5 fits the whole
    // pair and returns 5.
    struct Case {
        DWORD capacity;
        std::u16string shown;
        DWORD returned;
    } cases[] = {
        {1, u"", 1}, {2, u"a", 2}, {3, u"ab", 3}, {4, u"ab", 3}, {5, u"ab\U0001F600", 5}, {6, u"ab\U0001F600c", 6},
        {100, u"ab\U0001F600c", 6},
    };
    for (const Case& k : cases) {
        // The extra unit past the stated capacity is a guard: it must still hold '#' after the
        // call.
        std::vector<WCHAR> buffer(k.capacity + 1, u'#');
        EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, buffer.data(), k.capacity),
                  k.returned)
            << k.capacity;
        EXPECT_EQ(wide(buffer.data()), k.shown) << k.capacity;
        EXPECT_EQ(buffer[k.capacity], u'#') << "nothing past the capacity";
    }
}

TEST(KeyProvInfo, RecordLaidOutInTheCallersBuffer) {
    Signer s;
    OpenStore open(s.folder);
    PCCERT_CONTEXT c = open.first();
    ASSERT_NE(c, nullptr);
    DWORD needed = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &needed));
    std::u16string container = u"pkcs11:token=platform;serial=";
    std::string serial = s.token.serial();
    // Widening the serial character by character is right for ASCII only. The id byte 0x0A appears
    // percent-encoded as %0A.
    container += std::u16string(serial.begin(), serial.end()) + u";id=%0A;type=private";
    std::u16string provider = u"SoftHSM v2 \"platform\" (libsofthsm2.so)";
    // The record is followed by both strings with their terminators, two bytes a unit and no
    // padding. With a 16-character serial the container has 65 units and takes 132 bytes, the
    // provider has 38 and takes 78, so 210 bytes follow the structure.
    EXPECT_EQ(needed, sizeof(CRYPT_KEY_PROV_INFO) + 2 * (container.size() + 1) + 2 * (provider.size() + 1));

    // One byte short: the size needed comes back, nothing is written.
    std::vector<BYTE> small(needed - 1, 0xEE);
    // size goes in as the buffer's capacity and comes back as the size needed, so it is set again
    // before each attempt.
    DWORD size = needed - 1;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, small.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(small, std::vector<BYTE>(needed - 1, 0xEE));

    // Exactly enough: the strings lie inside the buffer.
    alignas(CRYPT_KEY_PROV_INFO) BYTE buffer[1024];
    size = needed;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer, &size));
    EXPECT_EQ(size, needed);
    const auto* record = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer);
    EXPECT_EQ(wide(record->pwszContainerName), container);
    EXPECT_EQ(wide(record->pwszProvName), provider);
    // Both pointers must lie behind the structure and before the end of the size reported, so the
    // record depends on no memory outside the caller's buffer.
    for (const WCHAR* p : {record->pwszContainerName, record->pwszProvName}) {
        EXPECT_GE(reinterpret_cast<const BYTE*>(p), buffer + sizeof(CRYPT_KEY_PROV_INFO));
        EXPECT_LT(reinterpret_cast<const BYTE*>(p), buffer + needed);
    }
    EXPECT_EQ(record->dwProvType, PROV_RSA_FULL);
    EXPECT_EQ(record->dwFlags, 0u);
    EXPECT_EQ(record->cProvParam, 0u);
    EXPECT_EQ(record->rgProvParam, nullptr);
    EXPECT_EQ(record->dwKeySpec, AT_KEYEXCHANGE);

    EXPECT_FALSE(CertGetCertificateContextProperty(c, 20 /* another property */, buffer, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_MORE_DATA);
    // Starting at 1 makes the expected 0 prove that the thread ran and that its own code began
    // clear. The join before the comparison keeps the two threads from touching the variable at
    // once.
    DWORD seen_elsewhere = 1;
    std::thread([&] { seen_elsewhere = GetLastError(); }).join();
    EXPECT_EQ(seen_elsewhere, 0u);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

TEST(Keys, AcquisitionCachesAndReportsWhoReleases) {
    Signer s;
    OpenStore open(s.folder);
    PCCERT_CONTEXT c = open.first();
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE cached = 0, again = 0, own = 0;
    DWORD spec = 0;
    // TRUE at the start means the FALSE expected below must have been written by the call.
    BOOL release = TRUE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &cached, &spec, &release));
    EXPECT_EQ(spec, AT_KEYEXCHANGE);
    EXPECT_FALSE(release);
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &again, &spec, &release));
    EXPECT_EQ(again, cached);
    // Without the cache flag the caller gets a handle of its own and must release it; the cached
    // one is reported as not the caller's to release.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &own, &spec, &release));
    EXPECT_NE(own, cached);
    EXPECT_TRUE(release);
    EXPECT_TRUE(CryptReleaseContext(own, 0));
}

TEST(Keys, HashAndSignatureEdges) {
    Signer s;
    OpenStore open(s.folder);
    PCCERT_CONTEXT c = open.first();
    auto [provider, spec, release] = acquire_cached(c);
    ASSERT_NE(provider, 0u);

    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(provider, 0x8003 /* MD5 */, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    // Hashed in pieces, an empty one among them: what is signed is the whole
    // message, "abc".
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("a"), 1, 0));
    ASSERT_TRUE(CryptHashData(hash, nullptr, 0, 0));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("bc"), 2, 0));

    BYTE signature[1000];
    DWORD length = sizeof signature;
    // Signing before the login fails but must not finish the hash: the same hash is signed
    // successfully further down, after more refused calls and a size query.
    EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length));
    EXPECT_EQ(GetLastError(), SCARD_W_CARD_NOT_AUTHENTICATED);

    const std::string& pin = s.token.user_pin();
    ASSERT_TRUE(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0));
    EXPECT_TRUE(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0))
        << "already logged in is success";

    // The key was acquired as a key-exchange key, so asking for the signature key fails even
    // though the login has succeeded.
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY) << "the container holds no signature key";

    // A null buffer asks for the size only: a 2048-bit RSA signature takes 2048 / 8 = 256 bytes.
    // One byte less, 255, is then refused and length is set back to 256.
    length = 0;
    ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, nullptr, &length));
    EXPECT_EQ(length, 256u);
    length = 255;
    EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, 256u);

    length = sizeof signature;
    ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length));
    ASSERT_EQ(length, 256u);
    Bytes standard(signature, signature + length);
    std::reverse(standard.begin(), standard.end());
    EXPECT_TRUE(verify_sha1_rsa_signature(s.der, "abc", standard));
    EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("d"), 1, 0)) << "a signed hash is finished";
}

TEST(Keys, LoggedInWithoutPrivateKeyIsNoKey) {
    // Only the public key is left on the token, and it is enough for the acquisition to succeed.
    // That the private key is missing shows only after the login, so the code is NTE_NO_KEY and
    // not the one for a missing PIN.
    Signer s("lonely", {.with_private_key = false});
    OpenStore open(s.folder);
    PCCERT_CONTEXT c = open.first();
    auto [provider, spec, release] = acquire_cached(c);
    ASSERT_NE(provider, 0u);
    const std::string& pin = s.token.user_pin();
    ASSERT_TRUE(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    BYTE signature[1000];
    DWORD length = sizeof signature;
    EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST(Keys, TokenRemovedAfterTheListing) {
    Signer s;
    OpenStore open(s.folder);
    PCCERT_CONTEXT c = open.first();
    ASSERT_NE(c, nullptr);
    // The files go while the store is open and its certificate is held, so whatever succeeds from
    // here on rests on what the listing already read.
    std::filesystem::remove_all(s.folder.path() / "tokens");
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD spec = 0;
    BOOL release = FALSE;
    // The key was found by the listing: it is acquired as it was seen. The
    // token answers for itself only at the login, which tells it is gone,
    // and the signature after it.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &provider, &spec, &release))
        << GetLastError();
    const std::string& pin = s.token.user_pin();
    EXPECT_FALSE(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0));
    EXPECT_EQ(GetLastError(), SCARD_W_REMOVED_CARD);
    HCRYPTHASH hash = 0;
    // Creating the hash still succeeds with the token gone; the removal is reported again when
    // signing.
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    BYTE signature[1000];
    DWORD length = sizeof signature;
    EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length)) << "a token whose files are gone signed";
    EXPECT_EQ(GetLastError(), SCARD_W_REMOVED_CARD);
}

// The size asked for, a buffer one byte short, and r then s handed back
// least significant byte first, as an RSA signature is.
TEST(Keys, EcdsaSignatureSizesAndByteOrder) {
    for (const char* curve : {"P-256", "P-384", "P-521"}) {
        SCOPED_TRACE(curve);
        TokenFolder folder;
        Token token = folder.add_token("ec");
        EcKey key = EcKey::generate(curve);
        import_ec_key_pair(token, key, {0x0B});
        Bytes der = make_self_signed_certificate(key, {.common_name = "EC"});
        add_certificate(token, "EC", {0x0B}, der);
        OpenStore open(folder);
        auto [provider, spec, release] = acquire_cached(open.first());
        ASSERT_NE(provider, 0u);
        // This EC key is acquired as a signature key, so its PIN goes in through PP_SIGNATURE_PIN,
        // where the RSA tests use the key-exchange parameter.
        EXPECT_EQ(spec, AT_SIGNATURE);
        const std::string& pin = token.user_pin();
        ASSERT_TRUE(CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0));
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));

        // r and s each take the curve's field size in whole bytes: 64 in all for P-256, 96 for
        // P-384, and 132 for P-521, whose 521 bits round up to 66 bytes.
        const DWORD size = static_cast<DWORD>(2 * key.field_bytes());
        BYTE signature[1000];
        DWORD length = 0;
        ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, nullptr, &length));
        EXPECT_EQ(length, size);
        length = size - 1;
        EXPECT_FALSE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(length, size);

        length = sizeof signature;
        ASSERT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, signature, &length));
        ASSERT_EQ(length, size);
        Bytes r_and_s(signature, signature + length);
        // The whole buffer is reversed at once, which means it held s before r. Reversing each
        // half by itself would leave the two in the wrong order.
        std::reverse(r_and_s.begin(), r_and_s.end());
        EXPECT_TRUE(verify_sha1_ecdsa_signature(der, "abc", r_and_s));
    }
}

}  // namespace
