// Provider operations on the token that holds a certificate's key: a session,
// the user's login (login.cpp), SHA-1 through OpenSSL, and the signature by
// the key type's scheme (schemes/).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/linux/handles.h"
#include "platform/linux/last_error.h"
#include "platform/linux/pkcs11/login.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/attributes.h"
#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/limits.h"
#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/object_search.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/linux/record/key_prov_record.h"
#include "platform/linux/schemes/scheme.h"
#include "platform/linux/x509/issuer_index.h"
#include "platform/linux/x509/owners.h"

namespace platform {

struct Hash {
    Provider* provider = nullptr;
    EvpMdCtxOwner context;
    // Every byte hashed, for a scheme that signs the message itself.
    std::vector<unsigned char> message;
    bool finished = false;
    unsigned char digest[20] = {};
};

struct Provider {
    Certificate* certificate = nullptr;
    Token* token = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    DWORD key_spec = 0;
    CK_KEY_TYPE key_type = 0;
    // Acquired before anything showed the key: its type is read from the
    // private key once the login shows it.
    bool key_type_pending = false;
    bool logged_in = false;
    bool always_authenticate = false;  // the key asks for the PIN at each signature
    Login login;
    // A provider's hashes go with it: the platform has no call to destroy one.
    std::vector<std::unique_ptr<Hash>> hashes;
};

namespace {

// The key of the index's entry for the certificate's id, as the searches
// below would have found it: an ordinary key first when that is learnt.
void take_indexed_key(Provider& provider, const IndexedId& keys, bool learn_always_authenticate) {
    bool ordinary = learn_always_authenticate && keys.first_ordinary.handle != CK_INVALID_HANDLE;
    const IndexedKey& key = ordinary ? keys.first_ordinary : keys.first;
    if (learn_always_authenticate && !ordinary) provider.always_authenticate = key.always_authenticate;
    if (provider.key_type_pending) {
        if (!key.type_known) return;
        provider.key_type = key.type;
        provider.key_type_pending = false;
    }
    provider.key = key.handle;
}

// Looks for the private key with the certificate's id as this session sees
// it now. A key acquired before anything showed it gets its type from it;
// with learn_always_authenticate, whether it asks for the PIN at each
// signature is learnt too: the search asks for an ordinary key first, so for
// one the answer costs no call of its own.
//
// From the second key of a token on, the keys come from the token's index
// (key_index.h), one search for them all.
void find_private_key(Provider& provider, bool learn_always_authenticate = false) {
    Token& token = *provider.token;
    if (token.private_keys.use(provider.functions, provider.session, token.user_logged_in, provider.certificate->id)) {
        if (const IndexedId* keys = token.private_keys.find(provider.certificate->id)) {
            take_indexed_key(provider, *keys, learn_always_authenticate);
            return;
        }
        if (token.private_keys.complete()) return;
    }
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_BBOOL ordinary = CK_FALSE;
    const std::string& id = provider.certificate->id;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &key_class, sizeof key_class},
                            {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
                            {CKA_ALWAYS_AUTHENTICATE, &ordinary, sizeof ordinary}};
    std::vector<CK_OBJECT_HANDLE> found;
    if (learn_always_authenticate) found = find_objects(provider.functions, provider.session, match, 3, 1);
    bool known_ordinary = !found.empty();
    if (found.empty()) found = find_objects(provider.functions, provider.session, match, 2, 1);
    if (found.empty()) return;
    bool read_always = learn_always_authenticate && !known_ordinary;
    if (provider.key_type_pending || read_always) {
        AttributeReader key({CKA_KEY_TYPE, CKA_ALWAYS_AUTHENTICATE});
        bool read = key.read(provider.functions, provider.session, found.front(), false);
        if (read_always) provider.always_authenticate = read && key.flag(CKA_ALWAYS_AUTHENTICATE);
        if (provider.key_type_pending) {
            if (!read || !key.has(CKA_KEY_TYPE)) return;
            provider.key_type = key.number(CKA_KEY_TYPE);
            provider.key_type_pending = false;
        }
    }
    provider.key = found.front();
}

// What the PIN source asks the platform about a provider's token.
bool describe_for_pin(HCRYPTPROV handle, bool for_prompt, PinTarget& target) {
    Provider* provider = provider_from(handle);
    if (provider == nullptr || !provider->certificate->store->open || provider->token->gone) return false;
    describe_pin_target(*provider->token, provider->login, for_prompt, target);
    return true;
}

void tell_pin_origin(HCRYPTPROV handle, PinOrigin origin) {
    if (Provider* provider = provider_from(handle)) provider->login.origin = origin;
}

// Keys of one token share its session, and so its login; a token reached
// again through another slot or module is that token.
const void* pin_token_of(HCRYPTPROV handle) {
    Provider* provider = provider_from(handle);
    if (provider == nullptr) return nullptr;
    return provider->token->same_as != nullptr ? provider->token->same_as : provider->token;
}

// A key hidden before the login shows now, with whether it asks again.
bool pin_needed_again(HCRYPTPROV handle) {
    Provider* provider = provider_from(handle);
    if (provider == nullptr || !provider->certificate->store->open || provider->token->gone) return false;
    // The run's own login is not asked of the token again.
    if (!provider->token->user_logged_in && !logged_in(*provider->token, provider->session)) return false;
    if (provider->key == CK_INVALID_HANDLE) find_private_key(*provider, true);
    return provider->always_authenticate;
}

// A failed call's code; a token that has gone is remembered as gone.
BOOL fail_token_call(Provider& provider, DWORD error) {
    if (error == SCARD_W_REMOVED_CARD) provider.token->gone = true;
    return fail(error);
}
BOOL fail_token_call(Provider& provider, CK_RV rv) {
    return fail_token_call(provider, token_call_error(*provider.token, rv));
}

// The key to sign with, looked for again when the listing could not see it;
// false, with the last error set, when there is none.
bool find_key_to_sign(Provider& provider) {
    if (provider.key == CK_INVALID_HANDLE) find_private_key(provider);
    if (provider.key != CK_INVALID_HANDLE) return true;
    // Still hidden: the login is missing; logged in: there is no such key.
    bool login_required = (provider.token->flags & CKF_LOGIN_REQUIRED) != 0;
    fail(login_required && !logged_in(*provider.token, provider.session) ? SCARD_W_CARD_NOT_AUTHENTICATED : NTE_NO_KEY);
    return false;
}

// The size of the key's signature, within what a signature may have; false,
// with the last error set, for a key that cannot sign here.
bool size_signature(const Provider& provider, const SignatureScheme& scheme, const SigningKey& key,
                    std::size_t& needed) {
    DWORD unusable = scheme.signature_size(key, needed);
    if (unusable != ERROR_SUCCESS) {
        fail(unusable);
        return false;
    }
    if (needed <= limits::SIGNATURE_BYTES) return true;
    tell_token(*provider.token, "the key's signature would be " + std::to_string(needed) + " bytes, more than the " +
                                    std::to_string(limits::SIGNATURE_BYTES) +
                                    " a signature may have; the key is not used");
    fail(NTE_BAD_KEY);
    return false;
}

// The digest, taken once: a hash signed again signs the same digest.
bool finish_digest(Hash& hash) {
    if (hash.finished) return true;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.context.get(), hash.digest, &length) != 1 || length != sizeof hash.digest) return false;
    hash.finished = true;
    return true;
}

// The token's signature of the scheme's input, in `signature` (sized for the
// key's), with the login a key may ask for at each signature; false, with
// the last error set, when the token does not sign or breaks a rule.
bool sign_on_token(Provider& provider, const SignatureScheme& scheme, const SignedMessage& message,
                   std::vector<unsigned char>& signature) {
    std::vector<unsigned char> input = scheme.signed_input(message);
    CK_MECHANISM mechanism = {scheme.mechanism(), nullptr, 0};
    CK_FUNCTION_LIST* f = provider.functions;
    CK_RV rv = calls::sign_init(f, provider.session, &mechanism, provider.key);
    if (rv != CKR_OK) return fail_token_call(provider, rv);
    if (provider.always_authenticate) {
        DWORD error = log_in_for_signature(*provider.token, provider.session, provider.login);
        if (error != ERROR_SUCCESS) return fail_token_call(provider, error);
    }
    CK_ULONG signature_length = signature.size();
    rv = calls::sign(f, provider.session, input.data(), static_cast<CK_ULONG>(input.size()), signature.data(),
                     &signature_length);
    // A key whose signature is longer than the certificate key's is another
    // key, of a larger size: its signature is made all the same (which ends
    // the operation) and fails the caller's check like any other key's. A
    // size no key has is the module's error.
    if (rv == CKR_BUFFER_TOO_SMALL && signature_length > signature.size() &&
        signature_length <= limits::SIGNATURE_BYTES) {
        signature.resize(signature_length);
        rv = calls::sign(f, provider.session, input.data(), static_cast<CK_ULONG>(input.size()), signature.data(),
                         &signature_length);
    }
    if (rv == CKR_BUFFER_TOO_SMALL) {
        tell_token(*provider.token, "C_Sign asked for " + std::to_string(signature_length) + " bytes, more than the " +
                                        std::to_string(signature.size()) + " the key's signature has");
    }
    if (rv != CKR_OK) return fail_token_call(provider, rv);
    // A length past the buffer the module was given is not a signature of it.
    if (signature_length > signature.size()) {
        tell_token(*provider.token, "C_Sign gave " + std::to_string(signature_length) + " bytes for a buffer of " +
                                        std::to_string(signature.size()) + "; the signature is refused");
        return fail(NTE_BAD_SIGNATURE);
    }
    signature.resize(signature_length);
    return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

PinQuestions platform_pin_questions() { return {describe_for_pin, tell_pin_origin, pin_token_of, pin_needed_again}; }

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* /*pvParameters*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey) {
    Certificate* certificate = certificate_from(pCert);
    if (certificate == nullptr || phCryptProvOrNCryptKey == nullptr) return fail(E_INVALIDARG);
    bool behind_login = !certificate->key.present && key_may_be_behind_login(*certificate);
    if (!certificate->key.present && !behind_login) return fail(CRYPT_E_NO_KEY_PROPERTY);
    // A value OpenSSL cannot read gives no public key to check a signature
    // with, nor anything the signature could stand for: no key is opened.
    if (!issuer_index(*certificate).parsed(*certificate)) return fail(CRYPT_E_ASN1_CORRUPT);
    bool cache = (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) != 0;
    if (cache && certificate->cached_provider != nullptr) {
        Provider* cached = certificate->cached_provider;
        *phCryptProvOrNCryptKey = reinterpret_cast<HCRYPTPROV>(cached);
        if (pdwKeySpec) *pdwKeySpec = cached->key_spec;
        if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = FALSE;
        return TRUE;
    }
    Token& token = *certificate->token;
    if (!certificate->store->open || !token.module->initialized || !token.session.is_open() || token.gone) {
        return fail(SCARD_W_REMOVED_CARD);
    }

    auto provider = std::make_unique<Provider>();
    provider->certificate = certificate;
    provider->token = &token;
    provider->functions = token.module->functions;
    // Nothing is known of a key behind the login: it is taken to be what the
    // run wants of it, a signature key, until the login shows it.
    provider->key_spec = behind_login ? AT_SIGNATURE : key_spec_of(certificate->key);
    provider->key_type = certificate->key.type;
    provider->key_type_pending = behind_login;
    // The listing's session: a card is not asked whether it is still there
    // before each step; the step's own call tells.
    provider->session = token.session.handle();
    // A key known only by its public half is hidden until the login, and a
    // search visits every object of the token: it is looked for then.
    bool hidden = (token.flags & CKF_LOGIN_REQUIRED) && !certificate->key.from_private;
    if (!hidden) {
        find_private_key(*provider);
        provider->always_authenticate = certificate->key.always_authenticate;
    }
    if (provider->key == CK_INVALID_HANDLE && !(token.flags & CKF_LOGIN_REQUIRED)) return fail(NTE_BAD_KEYSET);

    Provider* handle = provider.release();
    register_handle(reinterpret_cast<const void*>(handle), HandleKind::provider, handle);
    if (cache) certificate->cached_provider = handle;
    *phCryptProvOrNCryptKey = reinterpret_cast<HCRYPTPROV>(handle);
    if (pdwKeySpec) *pdwKeySpec = handle->key_spec;
    // A cached handle belongs to the certificate: the caller must not release it.
    if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = cache ? FALSE : TRUE;
    set_error(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Provider* provider = provider_from(hProv);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    if (dwParam != PP_SIGNATURE_PIN && dwParam != PP_KEYEXCHANGE_PIN) return fail(NTE_BAD_TYPE);
    if (pbData == nullptr) return fail(ERROR_INVALID_PARAMETER);
    ModuleWait wait(token_title(*provider->token), "logging in");
    DWORD error = log_in(*provider->token, provider->session, provider->login, pbData);
    if (error != ERROR_SUCCESS) return fail_token_call(*provider, error);
    provider->logged_in = true;
    provider->token->user_logged_in = true;
    if (provider->key == CK_INVALID_HANDLE) find_private_key(*provider, true);
    // Held only for a key that asks for it again, and only until its signature.
    if (provider->always_authenticate && !provider->login.through_reader &&
        !provider->login.held.hold(pbData, std::strlen(reinterpret_cast<const char*>(pbData)))) {
        return fail(NTE_NO_MEMORY);
    }
    set_error(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    Provider* provider = provider_from(hProv);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (phHash == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (Algid != CALG_SHA1) return fail(NTE_BAD_ALGID);
    if (hKey != 0) return fail(NTE_BAD_KEY);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    auto hash = std::make_unique<Hash>();
    hash->provider = provider;
    hash->context.reset(EVP_MD_CTX_new());
    if (hash->context == nullptr) return fail(NTE_NO_MEMORY);
    if (EVP_DigestInit_ex(hash->context.get(), EVP_sha1(), nullptr) != 1) return fail(NTE_FAIL);
    register_handle(hash.get(), HandleKind::hash, hash.get());
    *phHash = reinterpret_cast<HCRYPTHASH>(hash.get());
    provider->hashes.push_back(std::move(hash));
    set_error(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    Hash* hash = hash_from(hHash);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    if (hash->finished) return fail(NTE_BAD_HASH_STATE);
    if (pbData == nullptr && dwDataLen != 0) return fail(ERROR_INVALID_PARAMETER);
    if (dwDataLen == 0) {
        set_error(ERROR_SUCCESS);
        return TRUE;
    }
    try {
        hash->message.insert(hash->message.end(), pbData, pbData + dwDataLen);
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    }
    if (EVP_DigestUpdate(hash->context.get(), pbData, dwDataLen) != 1) return fail(NTE_FAIL);
    set_error(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR /*szDescription*/, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
    Hash* hash = hash_from(hHash);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (pdwSigLen == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    Provider& provider = *hash->provider;
    if (dwKeySpec != provider.key_spec) return fail(NTE_NO_KEY);
    if (!provider.key_type_pending && scheme_for(provider.key_type) == nullptr) return fail(NTE_BAD_ALGID);

    if (!provider.certificate->store->open || provider.token->gone) return fail(SCARD_W_REMOVED_CARD);
    ModuleWait wait(token_title(*provider.token), "signing");
    if (!find_key_to_sign(provider)) return FALSE;
    const SignatureScheme* scheme = scheme_for(provider.key_type);
    if (scheme == nullptr) return fail(NTE_BAD_ALGID);

    // Every signature is checked against the certificate's public key; a
    // scheme may also take its size from it.
    // The parse the certificate's facts made, where it is still kept.
    X509Owner certificate = issuer_index(*provider.certificate).parsed(*provider.certificate);
    SigningKey key = {provider.functions, provider.session, provider.key,
                      certificate ? X509_get0_pubkey(certificate.get()) : nullptr};
    std::size_t needed = 0;
    if (!size_signature(provider, *scheme, key, needed)) return FALSE;
    if (pbSignature == nullptr) {
        *pdwSigLen = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (*pdwSigLen < needed) {
        *pdwSigLen = static_cast<DWORD>(needed);
        return fail(ERROR_MORE_DATA);
    }

    if (!finish_digest(*hash)) return fail(NTE_FAIL);
    SignedMessage message = {hash->message, hash->digest, sizeof hash->digest};
    std::vector<unsigned char> signature(needed);
    if (!sign_on_token(provider, *scheme, message, signature)) return FALSE;
    // A token that keeps another key under the certificate's id must not
    // pass as a signer.
    if (key.certificate_key == nullptr) return fail(NTE_BAD_SIGNATURE);
    if (!scheme->verify(key.certificate_key, message, signature)) {
        tell_token(*provider.token,
                   "the key under the certificate's id is not the certificate's: its signature "
                   "does not verify with the certificate's public key");
        return fail(NTE_BAD_SIGNATURE);
    }

    // The platform hands signatures back least significant byte first.
    std::reverse_copy(signature.begin(), signature.end(), pbSignature);
    *pdwSigLen = static_cast<DWORD>(signature.size());
    set_error(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Provider* provider = provider_from(hProv);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    // The session is the token's, closed with the store.
    if (provider->certificate->cached_provider == provider) provider->certificate->cached_provider = nullptr;
    for (const auto& hash : provider->hashes) release_handle(hash.get());
    release_handle(reinterpret_cast<const void*>(provider));
    delete provider;
    set_error(ERROR_SUCCESS);
    return TRUE;
}
