// The personal store: every X.509 certificate object on every token that the
// user's p11-kit configuration reaches, or on the one module SIGNPROBE_MODULE
// names. Everything a certificate needs is read once, when the store opens.
#include <p11-kit/p11-kit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/internal.h"

namespace platform {
namespace {

// Compares a UTF-16 name with an ASCII one, folding only A to Z: "MY" and "my" both equal "My".
bool same_store_name(const WCHAR* name, const char* expected) {
    // System store names are not case-sensitive.
    for (; *expected != 0; ++name, ++expected) {
        // The name ended first, as "M" does against "My".
        if (*name == 0) return false;
        WCHAR a = *name;
        char b = *expected;
        if (a >= u'A' && a <= u'Z') a = static_cast<WCHAR>(a - u'A' + u'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != static_cast<WCHAR>(b)) return false;
    }
    // Characters left over mean a longer name, such as "Myx".
    return *name == 0;
}

// "/usr/lib/libtoken.so" gives "libtoken.so"; a path without a slash comes back whole, and null
// gives an empty string.
std::string base_name(const char* path) {
    if (path == nullptr) return {};
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Takes over a string p11-kit allocated for the caller: copies it and frees the original. Null
// gives an empty string.
std::string take_p11kit_string(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// The reason may be null, because p11_kit_message() has no text when p11-kit recorded no error.
void warn_module(const std::string& name, const char* what, const char* reason) {
    std::fprintf(stderr, "signprobe: PKCS#11 module %s: %s: %s\n", name.c_str(), what, reason ? reason : "unknown");
}

// Several attributes in one call. The first try uses buffers large enough for
// ordinary objects; only an object with a larger value costs a second call.
class AttributeReader {
public:
    // Each attribute gets its own buffer of 8192 bytes, used again for every object, so reading a
    // full token does not allocate anew per object.
    explicit AttributeReader(std::vector<CK_ATTRIBUTE_TYPE> types) : types_(std::move(types)) {
        buffers_.resize(types_.size());
        for (auto& b : buffers_) b.resize(8192);
        template_.resize(types_.size());
    }

    // False when the object could not be read at all. Without fetch_large,
    // a value larger than the first try's buffer is left unavailable.
    bool read(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool fetch_large) {
        // The module overwrites the lengths in the template with the real ones, so the template is
        // filled afresh for each object.
        for (std::size_t i = 0; i < types_.size(); ++i) {
            template_[i] = {types_[i], buffers_[i].data(), static_cast<CK_ULONG>(buffers_[i].size())};
        }
        CK_RV rv = f->C_GetAttributeValue(session, object, template_.data(), static_cast<CK_ULONG>(template_.size()));
        // The attributes that fitted are usable; has() is false for those that did not.
        if (rv == CKR_BUFFER_TOO_SMALL && !fetch_large) return true;
        if (rv == CKR_BUFFER_TOO_SMALL) {
            // Null buffers make the module report lengths only. A value of 10000 bytes has its
            // buffer grown from 8192 to 10000 below, and the third call fetches it.
            for (std::size_t i = 0; i < types_.size(); ++i) template_[i] = {types_[i], nullptr, 0};
            rv = f->C_GetAttributeValue(session, object, template_.data(), static_cast<CK_ULONG>(template_.size()));
            // The two tolerated codes say that some attribute is missing or may not be shown; the
            // others in the template are still filled in.
            if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) return false;
            for (std::size_t i = 0; i < types_.size(); ++i) {
                // An unavailable attribute keeps its null pointer, which bytes() checks for.
                if (template_[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
                // Buffers only grow, so a small value later does not shrink what a large one
                // needed.
                if (buffers_[i].size() < template_[i].ulValueLen) buffers_[i].resize(template_[i].ulValueLen);
                template_[i].pValue = buffers_[i].data();
            }
            rv = f->C_GetAttributeValue(session, object, template_.data(), static_cast<CK_ULONG>(template_.size()));
        }
        return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
    }

    // Here and in the accessors below, i is the attribute's place in the list given to the
    // constructor, not its CKA_ code.
    bool has(std::size_t i) const { return template_[i].ulValueLen != CK_UNAVAILABLE_INFORMATION; }
    // The view looks into this reader's buffer and holds only until the next read(): copy what has
    // to last.
    std::string_view bytes(std::size_t i) const {
        if (!has(i) || template_[i].pValue == nullptr) return {};
        return {static_cast<const char*>(template_[i].pValue), template_[i].ulValueLen};
    }
    // A missing attribute, or one that is not a single CK_BBOOL, counts as false.
    bool flag(std::size_t i) const {
        return has(i) && template_[i].ulValueLen == sizeof(CK_BBOOL) &&
               *static_cast<const CK_BBOOL*>(template_[i].pValue) == CK_TRUE;
    }
    // Gives 0 for an attribute that is missing or has another size. The bytes are copied because
    // the buffer is plain bytes, not a CK_ULONG object.
    CK_ULONG number(std::size_t i) const {
        CK_ULONG value = 0;
        if (has(i) && template_[i].ulValueLen == sizeof value) std::memcpy(&value, template_[i].pValue, sizeof value);
        return value;
    }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<CK_ATTRIBUTE> template_;
};

// Returns the handles of all matching objects, or none when the search cannot start. A batch that
// fails ends the search with the handles found up to then.
std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match,
                                           CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(session, match, count) != CKR_OK) return found;
    CK_OBJECT_HANDLE batch[1024];
    CK_ULONG got = 0;
    // 2500 objects come as 1024, 1024 and 452; the empty batch after them ends the loop.
    while (f->C_FindObjects(session, batch, 1024, &got) == CKR_OK && got > 0) {
        found.insert(found.end(), batch, batch + got);
    }
    // Ended before returning, so that the caller may start another search on the same session.
    f->C_FindObjectsFinal(session);
    return found;
}

// Every attribute the store needs, of any object, in one call: on tokens such
// as SoftHSM2 every search visits every object, so the token is searched once.
enum Field : std::size_t { CLASS, CERTIFICATE_TYPE, ID, KEY_TYPE, DECRYPT, UNWRAP, ENCRYPT, WRAP, VALUE, LABEL };
// Must keep the order of Field, whose values index this list: a new attribute goes to the same
// place in both.
const std::vector<CK_ATTRIBUTE_TYPE> kFields = {CKA_CLASS,  CKA_CERTIFICATE_TYPE, CKA_ID,   CKA_KEY_TYPE, CKA_DECRYPT,
                                                CKA_UNWRAP, CKA_ENCRYPT,          CKA_WRAP, CKA_VALUE,    CKA_LABEL};

// Reads a token in two steps. The first walks its objects in whatever order they come, setting
// certificates aside and noting facts about keys by id. The second joins the two, which has to
// wait because a key may turn up after its certificate. A token whose session cannot be opened is
// warned about and adds nothing.
void read_token(Store& store, Token& token) {
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        warn_module(token.module->file_name, ("token " + token.label).c_str(), p11_kit_strerror(rv));
        return;
    }

    // Keyed by the raw bytes of CKA_ID, the link between a certificate and its key.
    std::unordered_map<std::string, KeyFacts> keys;
    std::vector<std::unique_ptr<Certificate>> found;
    // Before login a token may hide its private keys; key pairs are stored
    // together, so the public half stands for the private one.
    bool public_halves_count = (token.flags & CKF_LOGIN_REQUIRED) != 0;
    AttributeReader object(kFields);
    // A second reader with a short list, so that large values are fetched only for certificates
    // that need it.
    AttributeReader certificate_fields({CKA_VALUE, CKA_LABEL, CKA_ID});
    // A null template with a count of 0 matches every object.
    for (CK_OBJECT_HANDLE handle : find_objects(f, session, nullptr, 0)) {
        // One code answers for every attribute a token could not give, so
        // here a value too large for the first try looks like an absent one.
        if (!object.read(f, session, handle, false)) continue;
        CK_ULONG object_class = object.number(CLASS);
        if (object_class == CKO_CERTIFICATE && object.number(CERTIFICATE_TYPE) == CKC_X_509) {
            auto certificate = std::make_unique<Certificate>();
            const AttributeReader* fields = &object;
            std::size_t value = VALUE, label = LABEL, id = ID;
            if (!object.has(VALUE) || !object.has(LABEL) || !object.has(ID)) {
                // Asked again on their own, whatever their size.
                if (!certificate_fields.read(f, session, handle, true)) continue;
                fields = &certificate_fields;
                // Places in the second reader's own list, where the value, label and id come
                // first, second and third.
                value = 0, label = 1, id = 2;
            }
            std::string_view bytes = fields->bytes(value);
            // Copied, because the reader's buffers are overwritten by the next object.
            certificate->value.assign(bytes.begin(), bytes.end());
            certificate->label = std::string(fields->bytes(label));
            certificate->id = std::string(fields->bytes(id));
            // Tells an absent id from one of zero length; both leave the id string empty, but only
            // a present one is matched with a key below.
            certificate->has_id = fields->has(id);
            found.push_back(std::move(certificate));
            continue;
        }
        bool is_private = object_class == CKO_PRIVATE_KEY;
        // A key without an id cannot be tied to a certificate.
        if (!object.has(ID) || !(is_private || (object_class == CKO_PUBLIC_KEY && public_halves_count))) continue;
        KeyFacts& facts = keys[std::string(object.bytes(ID))];
        // The private key's facts win in either order: a public half that comes later is skipped
        // here, and a private key that comes later overwrites the public half's facts.
        if (facts.present && facts.from_private && !is_private) continue;
        facts.present = true;
        facts.from_private = is_private;
        facts.type = object.number(KEY_TYPE);
        // A private key's use is told by decrypt and unwrap; a public key's
        // by the matching encrypt and wrap.
        facts.exchange = is_private ? object.flag(DECRYPT) || object.flag(UNWRAP)
                                    : object.flag(ENCRYPT) || object.flag(WRAP);
    }
    // Everything needed is in memory by now; signing opens a session of its own.
    f->C_CloseSession(session);

    for (auto& certificate : found) {
        certificate->store = &store;
        // certificate_from() uses this place to check a context, so the store's certificates must
        // never be reordered or removed.
        certificate->index = store.certificates.size();
        certificate->token = &token;
        if (certificate->has_id) {
            auto key = keys.find(certificate->id);
            // Without a match the key facts keep their defaults, and the certificate is listed as
            // having no key.
            if (key != keys.end()) certificate->key = key->second;
        }
        certificate->context.dwCertEncodingType = X509_ASN_ENCODING;
        // Points into the certificate's own bytes, so value must not change from here on. Moving
        // the unique_ptr below leaves the certificate, and this address, in place.
        certificate->context.pbCertEncoded = certificate->value.data();
        certificate->context.cbCertEncoded = static_cast<DWORD>(certificate->value.size());
        certificate->context.pCertInfo = nullptr;
        // The address of the store doubles as its handle; store_from() compares against it.
        certificate->context.hCertStore = &store;
        store.certificates.push_back(std::move(certificate));
    }
}

// Reads each initialised token in the module's slots. The slot list takes two calls, one for the
// count and one for the slots; if either fails, the module stays loaded but shows no tokens.
void read_module(Store& store, Module& module) {
    CK_FUNCTION_LIST* f = module.functions;
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return;
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return;
    // The second call may return fewer slots than the first counted, for instance when a card was
    // pulled in between.
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        // One slot that cannot be read does not keep the others from being listed.
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
        auto token = std::make_unique<Token>();
        token->module = &module;
        token->slot = slot;
        token->label = trim_padded(info.label, sizeof info.label);
        token->serial = trim_padded(info.serialNumber, sizeof info.serialNumber);
        token->model = trim_padded(info.model, sizeof info.model);
        token->flags = info.flags;
        // Kept for CryptSetProvParam(), which checks a PIN's length against them before the login.
        token->min_pin = info.ulMinPinLen;
        token->max_pin = info.ulMaxPinLen;
        // The certificates read here point at this Token. It stays at its address when the
        // unique_ptr moves into the store.
        read_token(store, *token);
        store.tokens.push_back(std::move(token));
    }
}

// Initialises one module and reads its tokens. A module that fails is named on standard error and
// not added to store.modules, which is how load_modules() can tell.
void add_module(Store& store, CK_FUNCTION_LIST* functions, const std::string& display) {
    CK_RV rv = p11_kit_module_initialize(functions);
    if (rv != CKR_OK) {
        warn_module(display, "cannot be initialised", p11_kit_strerror(rv));
        return;
    }
    auto module = std::make_unique<Module>();
    module->functions = functions;
    // Tells release_modules() that this module is owed a finalize.
    module->initialized = true;
    module->file_name = base_name(take_p11kit_string(p11_kit_module_get_filename(functions)).c_str());
    // The display name stands in when p11-kit gives no file name.
    if (module->file_name.empty()) module->file_name = display;
    read_module(store, *module);
    store.modules.push_back(std::move(module));
}

// Fails with the code, having said on standard error why.
bool load_modules(Store& store) {
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("SIGNPROBE_MODULE"); path != nullptr && *path != 0) {
        // Loading does not initialise the module; add_module() does. The pointer is kept in the
        // store so that release_modules() can let it go.
        store.single_module = p11_kit_module_load(path, 0);
        if (store.single_module == nullptr) {
            warn_module(path, "cannot be loaded", p11_kit_message());
            set_error(NTE_PROV_DLL_NOT_FOUND);
            return false;
        }
        add_module(store, store.single_module, path);
        // When a single module was asked for, its failure fails the whole load. With p11-kit's
        // configuration a failing module is only left out, and the store may end up empty.
        if (store.modules.empty()) {
            set_error(NTE_PROV_DLL_NOT_FOUND);
            return false;
        }
        return true;
    }
    store.p11kit_modules = p11_kit_modules_load(nullptr, 0);
    if (store.p11kit_modules == nullptr) {
        std::fprintf(stderr, "signprobe: cannot load the PKCS#11 modules: %s\n",
                     p11_kit_message() ? p11_kit_message() : "unknown");
        set_error(NTE_PROV_DLL_NOT_FOUND);
        return false;
    }
    // p11-kit ends the list with a null pointer.
    for (CK_FUNCTION_LIST** m = store.p11kit_modules; *m != nullptr; ++m) {
        // Trust-policy modules hold the system's anchors, not the user's certificates.
        if (p11_kit_module_get_flags(*m) & P11_KIT_MODULE_TRUSTED) continue;
        add_module(store, *m, take_p11kit_string(p11_kit_module_get_name(*m)));
    }
    return true;
}

// Finalises each initialised module before releasing it. Flags and pointers are cleared, so a
// second call does nothing, and a load that stopped halfway can be cleaned up too. Tokens and
// certificates stay in the store.
void release_modules(Store& store) {
    for (auto& module : store.modules) {
        if (module->initialized) p11_kit_module_finalize(module->functions);
        module->initialized = false;
    }
    if (store.single_module) p11_kit_module_release(store.single_module);
    if (store.p11kit_modules) p11_kit_modules_release(store.p11kit_modules);
    store.single_module = nullptr;
    store.p11kit_modules = nullptr;
}

// Every store opened, kept to the end of the process: certificates handed
// out stay valid after their store is closed, as the platform's are.
std::vector<std::unique_ptr<Store>>& all_stores() {
    // The vector itself is never deleted, so handles can still be looked up while the process runs
    // its exit code.
    static auto* stores = new std::vector<std::unique_ptr<Store>>;
    return *stores;
}

// The handle is only compared with known addresses, not followed. Closed stores are found as well.
Store* store_from(HCERTSTORE handle) {
    for (const auto& store : all_stores()) {
        if (store.get() == handle) return store.get();
    }
    return nullptr;
}

}  // namespace

Certificate* certificate_from(PCCERT_CONTEXT context) {
    if (context == nullptr) return nullptr;
    // The context is the first member of its certificate.
    auto* certificate = reinterpret_cast<Certificate*>(const_cast<CERT_CONTEXT*>(context));
    Store* store = store_from(context->hCertStore);
    // The context is accepted only if its store's entry at the certificate's own index is this
    // very object.
    if (store == nullptr || certificate->index >= store->certificates.size() ||
        store->certificates[certificate->index].get() != certificate) {
        return nullptr;
    }
    return certificate;
}

// The name is worked out at the first request and kept: the token's label, or a name from the
// certificate's DER when the label is empty. The reference stays good as long as the certificate.
const std::u16string& certificate_name(Certificate& certificate) {
    if (!certificate.name_ready) {
        // A label ends at its first NUL byte, as C text does.
        std::string label = certificate.label.substr(0, certificate.label.find('\0'));
        if (label.empty()) {
            label = display_name_from_der(certificate.value.data(), certificate.value.size());
        }
        certificate.name = utf8_to_utf16(label);
        certificate.name_ready = true;
    }
    return certificate.name;
}

// Describes the key as a Windows key container. Label "My Card", serial "01" and id bytes 01 AB
// give the container pkcs11:token=My%20Card;serial=01;id=%01%AB;type=private.
KeyProvSource key_prov_source(const Certificate& certificate) {
    const Token& token = *certificate.token;
    KeyProvSource source;
    std::string uri = "pkcs11:token=" + percent_encode(token.label, false) +
                      ";serial=" + percent_encode(token.serial, false) + ";id=" + percent_encode(certificate.id, true) +
                      ";type=private";
    source.container = utf8_to_utf16(uri);
    // Reads as the model, the label in quotes and the module's file in brackets; a token without a
    // model is called "PKCS#11 token".
    std::string provider = (token.model.empty() ? std::string("PKCS#11 token") : token.model) + " \"" + token.label +
                           "\" (" + token.module->file_name + ")";
    source.provider = utf8_to_utf16(provider);
    source.prov_type = certificate.key.type == CKK_RSA ? PROV_RSA_FULL : 0;
    // A key that can decrypt or unwrap counts as an exchange key, any other as a signature key.
    // CryptAcquireCertificatePrivateKey() takes its key_spec from here.
    source.key_spec = certificate.key.exchange ? AT_KEYEXCHANGE : AT_SIGNATURE;
    return source;
}

}  // namespace platform

using namespace platform;

// Opens the current user's "My" store, the only one there is. Each call loads the modules and
// reads all tokens into a new Store, so a token inserted later shows up only in a store opened
// after that.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/, HCRYPTPROV_LEGACY /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W) {
        set_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The mask keeps bits 16 to 23, which hold the store's location; the other flags are not
    // looked at.
    if ((dwFlags & 0x00FF0000u) != CERT_SYSTEM_STORE_CURRENT_USER) {
        set_error(E_INVALIDARG);
        return nullptr;
    }
    if (pvPara == nullptr || !same_store_name(static_cast<const WCHAR*>(pvPara), "My")) {
        set_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto store = std::make_unique<Store>();
    if (!load_modules(*store)) {
        // Saved first, because the cleanup may change the last error before the caller reads it.
        DWORD error = GetLastError();
        release_modules(*store);
        set_error(error);
        return nullptr;
    }
    store->open = true;
    // Certificates already point at this Store; moving the unique_ptr leaves it at the same
    // address.
    all_stores().push_back(std::move(store));
    set_error(ERROR_SUCCESS);
    return all_stores().back().get();
}

// Keeps no position of its own: the next certificate is the one after the previous one's index,
// and null starts over. The end is a null return with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    Store* store = store_from(hCertStore);
    if (store == nullptr) {
        set_error(E_INVALIDARG);
        return nullptr;
    }
    std::size_t next = 0;
    if (pPrevCertContext != nullptr) {
        Certificate* previous = certificate_from(pPrevCertContext);
        // A context from another store would give an index that means nothing here.
        if (previous == nullptr || previous->store != store) {
            set_error(E_INVALIDARG);
            return nullptr;
        }
        next = previous->index + 1;
    }
    if (next >= store->certificates.size()) {
        set_error(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    // The context is part of the store's certificate and not a copy, so the caller has nothing to
    // free.
    return &store->certificates[next]->context;
}

// An unknown context or any other name type yields an empty name, not an error.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD /*dwFlags*/, void* /*pvTypePara*/,
                         LPWSTR pszNameString, DWORD cchNameString) {
    Certificate* certificate = certificate_from(pCertContext);
    // Static, so that the reference below has a lasting string to refer to.
    static const std::u16string empty;
    const std::u16string& name =
        certificate != nullptr && dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE ? certificate_name(*certificate) : empty;
    return copy_wide_cut(name, pszNameString, cchNameString);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
    Certificate* certificate = certificate_from(pCertContext);
    if (certificate == nullptr || pcbData == nullptr) return fail(E_INVALIDARG);
    // The key's provider information is the one property offered; a certificate without a key
    // answers as if the property were not set.
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID || !certificate->key.present) return fail(CRYPT_E_NOT_FOUND);
    return layout_key_prov_info(key_prov_source(*certificate), pvData, pcbData);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
    Store* store = store_from(hCertStore);
    // A second close finds the store no longer open and is refused.
    if (store == nullptr || !store->open) return fail(ERROR_INVALID_HANDLE);
    // Certificates still held stay readable: the store's memory lives on,
    // only the tokens are let go.
    release_modules(*store);
    // CryptAcquireCertificatePrivateKey(), CryptSignHashA() and CryptReleaseContext() look at this
    // before they call into a module that has been finalised.
    store->open = false;
    return TRUE;
}
