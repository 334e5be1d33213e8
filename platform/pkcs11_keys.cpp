// Provider operations on the token that holds a certificate's key: a session,
// the user's login, SHA-1 through OpenSSL and CKM_RSA_PKCS on the token.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/internal.h"

namespace platform {

// Declared ahead because a Hash points back to the Provider that owns it.
struct Provider;

// One SHA-1 computation. The provider pointer does not own anything: the provider keeps the hash
// in its hashes vector. Copying is ruled out because the destructor frees the context, and two
// copies would free it twice.
struct Hash {
    Provider* provider = nullptr;
    EVP_MD_CTX* context = nullptr;
    // Set once the digest has been taken. No more data is accepted after that, and later signing
    // calls reuse the stored digest.
    bool finished = false;
    unsigned char digest[20] = {};

    Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    ~Hash() { EVP_MD_CTX_free(context); }
};

// What a provider handle points to: a session on the certificate's token and the key found through
// it. Deleting a Provider does not close the session, so the code that drops one must call
// C_CloseSession() first.
struct Provider {
    Certificate* certificate = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SESSION_HANDLE session = 0;
    // CK_INVALID_HANDLE means not found so far, which is normal before a login; the login and the
    // signing call each search again.
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    DWORD key_spec = 0;
    bool logged_in = false;
    // A provider's hashes go with it: the platform has no call to destroy one.
    std::vector<std::unique_ptr<Hash>> hashes;
};

namespace {

// DER of DigestInfo { sha1, NULL } that precedes the digest in PKCS#1 v1.5.
constexpr unsigned char SHA1_DIGEST_INFO[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                              0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Handles handed out and not yet released: a stale or foreign handle is
// refused without being followed.
std::unordered_set<const void*>& live_handles() {
    static std::unordered_set<const void*> handles;
    return handles;
}

// Null when the address is not in the set, which the callers report as NTE_BAD_UID.
Provider* provider_from(HCRYPTPROV handle) {
    auto* provider = reinterpret_cast<Provider*>(handle);
    return live_handles().count(provider) ? provider : nullptr;
}

// Null when the address is not in the set. CryptReleaseContext() takes a provider's hashes out
// together with the provider.
Hash* hash_from(HCRYPTHASH handle) {
    auto* hash = reinterpret_cast<Hash*>(handle);
    return live_handles().count(hash) ? hash : nullptr;
}

// The private key with the certificate's id, as this session sees it now.
CK_OBJECT_HANDLE find_private_key(const Provider& provider) {
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    const std::string& id = provider.certificate->id;
    // Both entries must match, since a certificate and a public key often carry the same id as the
    // private key. The template points at key_class and at the certificate's own id, which stay in
    // place during the search.
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &key_class, sizeof key_class},
                            {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_FUNCTION_LIST* f = provider.functions;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    // No search is active after a failed start, so there is nothing to finish.
    if (f->C_FindObjectsInit(provider.session, match, 2) != CKR_OK) return CK_INVALID_HANDLE;
    // A single handle is asked for: if several private keys share the id, the first one the module
    // returns is used.
    if (f->C_FindObjects(provider.session, &key, 1, &found) != CKR_OK || found == 0) key = CK_INVALID_HANDLE;
    // A search left open would make the next C_FindObjectsInit() on this session fail as already
    // active.
    f->C_FindObjectsFinal(provider.session);
    return key;
}

// When a module call fails, rv is that call's code; when the slot is empty or holds a token with
// another serial number, rv is CKR_TOKEN_NOT_PRESENT.
bool token_present(CK_FUNCTION_LIST* f, const Token& token, CK_RV& rv) {
    CK_SLOT_INFO slot{};
    rv = f->C_GetSlotInfo(token.slot, &slot);
    if (rv != CKR_OK) return false;
    if (!(slot.flags & CKF_TOKEN_PRESENT)) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return false;
    }
    CK_TOKEN_INFO info{};
    rv = f->C_GetTokenInfo(token.slot, &info);
    if (rv != CKR_OK) return false;
    // Another token in the same slot is not the certificate's token.
    if (trim_padded(info.serialNumber, sizeof info.serialNumber) != token.serial) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return false;
    }
    return true;
}

// Asks by slot and not by session, so it can be used before a session is open and after one has
// been lost.
bool token_still_there(const Provider& provider, CK_RV& rv) {
    return token_present(provider.functions, *provider.certificate->token, rv);
}

// A token call failed: a token that has gone away is told as such, whatever
// the module answered (some answer a general error).
BOOL fail_token_call(const Provider& provider, CK_RV rv) {
    // The reason found here is dropped: whatever keeps the token from being confirmed is reported
    // as a removed card.
    CK_RV presence = CKR_OK;
    if (!token_still_there(provider, presence)) return fail(SCARD_W_REMOVED_CARD);
    return fail_ckr(rv);
}

// A null buffer makes the module report only the length of the modulus, which is also the length
// of an RSA signature: 256 bytes for a 2048-bit key. 0 stands for a length that could not be had,
// and CryptSignHashA() refuses such a key.
std::size_t modulus_bytes(const Provider& provider) {
    CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
    if (provider.functions->C_GetAttributeValue(provider.session, provider.key, &modulus, 1) == CKR_OK &&
        modulus.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        return modulus.ulValueLen;
    }
    return 0;
}

// Whether the signature is the certificate's key's over this digest: a token
// that keeps another key under the certificate's id must not pass as a signer.
bool matches_certificate(const Certificate& certificate, const unsigned char* digest,
                         const std::vector<unsigned char>& signature) {
    // d2i_X509() advances the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char* p = certificate.value.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.value.size()));
    if (x509 == nullptr) return false;
    // The key is only lent by the X509 and goes when that is freed, so it has no free of its own.
    EVP_PKEY* key = X509_get0_pubkey(x509);
    bool good = false;
    if (key != nullptr) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
        // Success is exactly 1 in these calls; a negative result is an error and must not count as
        // true. Naming SHA-1 makes OpenSSL expect the DigestInfo around the 20 digest bytes. The
        // signature must still be in the token's order, most significant byte first.
        good = check != nullptr && EVP_PKEY_verify_init(check) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(check, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(check, EVP_sha1()) == 1 &&
               EVP_PKEY_verify(check, signature.data(), signature.size(), digest, 20) == 1;
        EVP_PKEY_CTX_free(check);
    }
    X509_free(x509);
    return good;
}

}  // namespace
}  // namespace platform

using namespace platform;

// Opens a session on the certificate's token and looks for the key if it can be visible already.
// On a token that requires a login a key not found is no error yet, because CryptSetProvParam()
// searches again after logging in. With the cache flag the provider is remembered on the
// certificate and given to later calls that set the flag.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* /*pvParameters*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey) {
    Certificate* certificate = certificate_from(pCert);
    if (certificate == nullptr || phCryptProvOrNCryptKey == nullptr) return fail(E_INVALIDARG);
    if (!certificate->key.present) return fail(CRYPT_E_NO_KEY_PROPERTY);
    bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;
    // The token is not asked here; if it has gone since, CryptSignHashA() notices.
    if (cache && certificate->cached_provider != nullptr) {
        Provider* cached = certificate->cached_provider;
        *phCryptProvOrNCryptKey = reinterpret_cast<HCRYPTPROV>(cached);
        if (pdwKeySpec) *pdwKeySpec = cached->key_spec;
        if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = FALSE;
        return TRUE;
    }
    Module* module = certificate->token->module;
    // Closing the store finalises its modules, so their functions must not be called from then on,
    // although the certificate itself can still be read.
    if (!certificate->store->open || !module->initialized) return fail(SCARD_W_REMOVED_CARD);

    auto provider = std::make_unique<Provider>();
    provider->certificate = certificate;
    provider->functions = module->functions;
    // CryptSignHashA() demands this same value from its caller.
    provider->key_spec = key_prov_source(*certificate).key_spec;
    CK_RV rv = CKR_OK;
    if (!token_still_there(*provider, rv)) return fail(SCARD_W_REMOVED_CARD);
    rv = provider->functions->C_OpenSession(certificate->token->slot, CKF_SERIAL_SESSION, nullptr, nullptr,
                                            &provider->session);
    if (rv != CKR_OK) return fail_token_call(*provider, rv);
    // A key known only by its public half is hidden until the login, and a
    // search visits every object of the token: it is looked for then.
    bool hidden = (certificate->token->flags & CKF_LOGIN_REQUIRED) && !certificate->key.from_private;
    if (!hidden) provider->key = find_private_key(*provider);
    // Only a token without a login can be judged now: its keys are all in view, so a failed search
    // means the key is not there.
    if (provider->key == CK_INVALID_HANDLE && !(certificate->token->flags & CKF_LOGIN_REQUIRED)) {
        // Dropping the unique_ptr would leave the session open on the token.
        provider->functions->C_CloseSession(provider->session);
        return fail(NTE_BAD_KEYSET);
    }

    // Ownership leaves the unique_ptr here; from now on CryptReleaseContext() is what deletes the
    // provider.
    Provider* handle = provider.release();
    live_handles().insert(handle);
    if (cache) certificate->cached_provider = handle;
    *phCryptProvOrNCryptKey = reinterpret_cast<HCRYPTPROV>(handle);
    if (pdwKeySpec) *pdwKeySpec = handle->key_spec;
    // A cached handle belongs to the certificate: the caller must not release it.
    if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = cache ? FALSE : TRUE;
    set_error(ERROR_SUCCESS);
    return TRUE;
}

// Logs in to the token with the PIN, given as text ending in a NUL. Both PIN parameters lead to
// the same user login, whatever the provider's key_spec.
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Provider* provider = provider_from(hProv);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    if (dwParam != PP_SIGNATURE_PIN && dwParam != PP_KEYEXCHANGE_PIN) return fail(NTE_BAD_TYPE);
    if (pbData == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // C_Login() takes a pointer to non-const, hence the cast.
    auto* pin = const_cast<CK_UTF8CHAR*>(reinterpret_cast<const CK_UTF8CHAR*>(pbData));
    CK_ULONG length = std::strlen(reinterpret_cast<const char*>(pbData));
    // Tokens tell the lengths they accept; many answer a PIN outside them
    // as merely incorrect, which would hide why it was refused.
    const Token& token = *provider->certificate->token;
    // With a PIN pad the user types the PIN on the device, so the length of the caller's text says
    // nothing.
    bool pin_pad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // A maximum of 0 switches the check off. With limits 4 and 8, a PIN of 3 characters is refused
    // here and never reaches the token, so it uses up none of the token's tries.
    if (!pin_pad && token.max_pin != 0 && (length < token.min_pin || length > token.max_pin)) {
        return fail(SCARD_E_INVALID_CHV);
    }
    CK_RV rv = provider->functions->C_Login(provider->session, CKU_USER, pin, length);
    // PKCS#11 shares the login among all of a program's sessions on a token, so another provider
    // may have logged in first; that counts as success.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return fail_token_call(*provider, rv);
    provider->logged_in = true;
    // Private keys come into view with the login. A key still missing is not reported here but
    // when a signature is asked for.
    if (provider->key == CK_INVALID_HANDLE) provider->key = find_private_key(*provider);
    set_error(ERROR_SUCCESS);
    return TRUE;
}

// Starts an unkeyed SHA-1 hash, the one kind offered. The hash belongs to the provider and lives
// until that is released.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    Provider* provider = provider_from(hProv);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (phHash == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (Algid != CALG_SHA1) return fail(NTE_BAD_ALGID);
    if (hKey != 0) return fail(NTE_BAD_KEY);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    auto hash = std::make_unique<Hash>();
    hash->provider = provider;
    hash->context = EVP_MD_CTX_new();
    // The handle is registered only after both setup steps, so a failure leaves nothing behind:
    // the unique_ptr frees the hash and its context.
    if (hash->context == nullptr) return fail(NTE_NO_MEMORY);
    if (EVP_DigestInit_ex(hash->context, EVP_sha1(), nullptr) != 1) return fail(NTE_FAIL);
    // The address is registered and handed out before the move below, which empties the unique_ptr
    // but leaves the Hash where it is.
    live_handles().insert(hash.get());
    *phHash = reinterpret_cast<HCRYPTHASH>(hash.get());
    provider->hashes.push_back(std::move(hash));
    set_error(ERROR_SUCCESS);
    return TRUE;
}

// Data may come in pieces: "ab" then "c" gives the digest of "abc". A length of 0 is accepted,
// even with a null pointer, and changes nothing.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    Hash* hash = hash_from(hHash);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    if (hash->finished) return fail(NTE_BAD_HASH_STATE);
    if (pbData == nullptr && dwDataLen != 0) return fail(ERROR_INVALID_PARAMETER);
    if (dwDataLen != 0 && EVP_DigestUpdate(hash->context, pbData, dwDataLen) != 1) return fail(NTE_FAIL);
    set_error(ERROR_SUCCESS);
    return TRUE;
}

// Signs the hash with the token's key. A call with a null pbSignature only reports the size. The
// digest is not closed until a large enough buffer has been given, so after a size query more data
// can still be hashed.
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
    Hash* hash = hash_from(hHash);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (pdwSigLen == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    Provider* provider = hash->provider;
    if (dwKeySpec != provider->key_spec) return fail(NTE_NO_KEY);
    // The mechanism and the signature check below work with RSA only.
    if (provider->certificate->key.type != CKK_RSA) return fail(NTE_BAD_KEY);

    CK_RV rv = CKR_OK;
    if (!provider->certificate->store->open || !token_still_there(*provider, rv)) return fail(SCARD_W_REMOVED_CARD);
    // The login may have come through another provider since the last search, which makes the key
    // visible to this session too.
    if (provider->key == CK_INVALID_HANDLE) provider->key = find_private_key(*provider);
    if (provider->key == CK_INVALID_HANDLE) {
        // Still hidden: the login is missing; logged in: there is no such key.
        CK_SESSION_INFO session{};
        // The session's state is asked for because a login made through any of the program's
        // sessions on the token counts here as well.
        bool authenticated = provider->functions->C_GetSessionInfo(provider->session, &session) == CKR_OK &&
                             (session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS);
        bool login_required = (provider->certificate->token->flags & CKF_LOGIN_REQUIRED) != 0;
        return fail(login_required && !authenticated ? SCARD_W_CARD_NOT_AUTHENTICATED : NTE_NO_KEY);
    }

    std::size_t needed = modulus_bytes(*provider);
    if (needed == 0) return fail(NTE_BAD_KEY);
    if (pbSignature == nullptr) {
        *pdwSigLen = static_cast<DWORD>(needed);
        return TRUE;
    }
    // The needed size goes back with the error: a 128-byte buffer for a 2048-bit key yields 256,
    // and the caller can try again.
    if (*pdwSigLen < needed) {
        *pdwSigLen = static_cast<DWORD>(needed);
        return fail(ERROR_MORE_DATA);
    }

    // OpenSSL can finish a digest only once. It is kept in the hash, so a call repeated after a
    // token failure signs the same 20 bytes.
    if (!hash->finished) {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(hash->context, hash->digest, &length) != 1 || length != sizeof hash->digest) {
            return fail(NTE_FAIL);
        }
        hash->finished = true;
    }
    // 15 bytes of prefix and 20 of digest make 35. The prefix counts on that size: its second
    // byte, 0x21, is the 33 bytes that follow it, and its last, 0x14, is the digest's 20.
    unsigned char digest_info[sizeof SHA1_DIGEST_INFO + sizeof hash->digest];
    std::memcpy(digest_info, SHA1_DIGEST_INFO, sizeof SHA1_DIGEST_INFO);
    std::memcpy(digest_info + sizeof SHA1_DIGEST_INFO, hash->digest, sizeof hash->digest);

    // This mechanism adds only the PKCS#1 v1.5 padding; it neither hashes nor adds the DigestInfo,
    // so both are done here.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_FUNCTION_LIST* f = provider->functions;
    rv = f->C_SignInit(provider->session, &mechanism, provider->key);
    if (rv != CKR_OK) return fail_token_call(*provider, rv);
    std::vector<unsigned char> signature(needed);
    // Going in, this is the room in the buffer; coming back, the number of bytes written.
    CK_ULONG signature_length = signature.size();
    rv = f->C_Sign(provider->session, digest_info, sizeof digest_info, signature.data(), &signature_length);
    if (rv != CKR_OK) return fail_token_call(*provider, rv);
    signature.resize(signature_length);
    // Checked before the copy, so a signature by the wrong key leaves the caller's buffer
    // untouched.
    if (!matches_certificate(*provider->certificate, hash->digest, signature)) return fail(NTE_BAD_SIGNATURE);

    // The platform hands signatures back least significant byte first.
    std::reverse_copy(signature.begin(), signature.end(), pbSignature);
    *pdwSigLen = static_cast<DWORD>(signature.size());
    set_error(ERROR_SUCCESS);
    return TRUE;
}

// Ends the session and frees the provider with its hashes. Their handles are refused afterwards
// because they leave the set of live ones.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Provider* provider = provider_from(hProv);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    // Once the store is closed its modules are finalised and the sessions have gone with them.
    if (provider->certificate->store->open) provider->functions->C_CloseSession(provider->session);
    // Otherwise the next acquire with the cache flag would hand out a deleted provider.
    if (provider->certificate->cached_provider == provider) provider->certificate->cached_provider = nullptr;
    // This has to come before the delete, which destroys the vector that holds the addresses.
    for (const auto& hash : provider->hashes) live_handles().erase(hash.get());
    live_handles().erase(provider);
    delete provider;
    set_error(ERROR_SUCCESS);
    return TRUE;
}
