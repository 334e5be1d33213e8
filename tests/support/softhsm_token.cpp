#include "support/softhsm_token.h"

#include "platform/linux/pkcs11/names.h"

#include <openssl/core_names.h>
#include <p11-kit/p11-kit.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "support/environment.h"
#include "support/files.h"

namespace sptest {

namespace {

// Non-null stand-in for the value of empty attributes: a null pointer with
// length 0 is legal, but some modules answer CKR_ARGUMENTS_BAD to it.
unsigned char empty_value_stand_in = 0;


// Throwing skips the remaining calls of a sequence, such as logout and close; those callers rely
// on ModuleScope's destructor to clean up. Find is the exception and ends its search by hand
// first.
void check(CK_RV rv, std::string_view call) {
    if (rv != CKR_OK) {
        throw std::runtime_error(describe_ckr(call, rv));
    }
}

// The module stays loaded for the whole process: unloading SoftHSM while
// OpenSSL still holds its exit handlers is not safe, and the code under test
// may have the same library open anyway.
CK_FUNCTION_LIST* module_functions() {
    // The first call decides for the whole process. A failed load is recorded in `failure` rather
    // than thrown from the lambda, because call_once would run the lambda again after an
    // exception; later calls thus report the same text without another dlopen.
    static std::once_flag once;
    static CK_FUNCTION_LIST* functions = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        const std::string path = softhsm_module_path();
        // RTLD_NOW makes unresolved symbols fail here, with a message, instead of in the middle of
        // a later call. RTLD_LOCAL keeps the module's symbols from resolving references in
        // libraries loaded afterwards.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // dlerror may return null, and adding a null char pointer to a std::string is
            // undefined, hence the "?".
            const char* reason = dlerror();
            failure = "dlopen " + path + ": " + (reason != nullptr ? reason : "?");
            return;
        }
        auto get_function_list =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (get_function_list == nullptr) {
            failure = path + " has no C_GetFunctionList";
            return;
        }
        CK_RV rv = get_function_list(&functions);
        if (rv != CKR_OK) {
            failure = describe_ckr("C_GetFunctionList", rv);
            // A null `functions` is the sign of failure tested below, so whatever the failed call
            // may have left in it is cleared.
            functions = nullptr;
        }
    });
    if (functions == nullptr) {
        throw std::runtime_error(failure);
    }
    return functions;
}

// Points SoftHSM at one folder and keeps the module initialised for the
// lifetime of the object. SoftHSM reads SOFTHSM2_CONF in C_Initialize only,
// so the variable is restored right after.
class ModuleScope {
public:
    // The module is loaded in the initialiser list, so a load failure throws before the
    // environment is touched. When this constructor throws, the destructor does not run: an
    // initialisation that belongs to someone else in the process is therefore not finalised from
    // here.
    explicit ModuleScope(const TokenFolder& folder) : functions_(module_functions()) {
        ScopedEnvironment env({{"SOFTHSM2_CONF", folder.conf_path().string()}});
        CK_RV rv = functions_->C_Initialize(nullptr);
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            throw std::runtime_error(
                describe_ckr("C_Initialize", rv) +
                ": the module is still initialised by someone else in this process");
        }
        check(rv, "C_Initialize");
    }
    // Finalising also ends sessions that are still open, which is what cleans up after an
    // exception between C_OpenSession and C_CloseSession. The result is dropped because a
    // destructor must not throw.
    ~ModuleScope() { functions_->C_Finalize(nullptr); }
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

    CK_FUNCTION_LIST* functions() const { return functions_; }

    std::vector<CK_SLOT_ID> slots() const {
        // The usual two calls: a null list asks for the number of slots, then the second call
        // fills a list of that size. CK_FALSE asks for slots whether or not a token is present.
        CK_ULONG count = 0;
        check(functions_->C_GetSlotList(CK_FALSE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> ids(count);
        check(functions_->C_GetSlotList(CK_FALSE, ids.data(), &count), "C_GetSlotList");
        // The second call sets count to the number of ids really written, so the list is cut to
        // that.
        ids.resize(count);
        return ids;
    }

    CK_TOKEN_INFO token_info(CK_SLOT_ID slot) const {
        CK_TOKEN_INFO info{};
        check(functions_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        return info;
    }

private:
    CK_FUNCTION_LIST* functions_;
};

// Token info fields have a fixed width, padded with spaces and without a terminating NUL, so the
// size must be passed along. A 16-byte serial field holding "ab12" and twelve spaces gives "ab12".
std::string trimmed(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), p11_kit_space_strlen(field, size));
}

// PKCS#11 declares PINs as pointers to non-const, hence the cast. The pointer borrows the string's
// storage, so the string must outlive the call, and the length has to be passed separately.
CK_UTF8CHAR* pin_pointer(const std::string& pin) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
}

// The result points into the values of `attributes` and copies none of them: it is valid while
// that vector lives unchanged. Passing a temporary and keeping the result would leave dangling
// pointers.
std::vector<CK_ATTRIBUTE> to_template(const std::vector<Attribute>& attributes) {
    std::vector<CK_ATTRIBUTE> out;
    out.reserve(attributes.size());
    for (const Attribute& a : attributes) {
        CK_ATTRIBUTE item{};
        item.type = a.type;
        // data() of an empty vector may be null, so empty values get the address of a real byte,
        // still with length 0.
        item.pValue = a.value.empty() ? static_cast<void*>(&empty_value_stand_in)
                                      : const_cast<unsigned char*>(a.value.data());
        item.ulValueLen = static_cast<CK_ULONG>(a.value.size());
        out.push_back(item);
    }
    return out;
}

// Extras replace the attribute of the same type in place, or are appended.
void merge(std::vector<Attribute>& base, const std::vector<Attribute>& extras) {
    // With base {CKA_LABEL, CKA_ID} and extras {CKA_ID, CKA_VALUE}, the id is overwritten in
    // second place and the value is appended third. Since appended extras belong to base from then
    // on, the last of two extras with the same type wins. This keeps the types unique if they were
    // unique in base.
    for (const Attribute& extra : extras) {
        bool replaced = false;
        for (Attribute& existing : base) {
            if (existing.type == extra.type) {
                existing = extra;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            base.push_back(extra);
        }
    }
}

}  // namespace

std::string softhsm_module_path() { return SIGNPROBE_TEST_SOFTHSM_MODULE; }

// CK_BBOOL is a single byte, so the value is one byte long, unlike the CK_ULONG below.
Attribute attr_bool(CK_ATTRIBUTE_TYPE type, bool value) {
    return {type, Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}};
}

// The bytes are the number as it lies in memory, in the machine's own width and byte order,
// because PKCS#11 reads the value as a CK_ULONG. On 64-bit Linux that makes eight bytes, even for
// a small constant such as an object class.
Attribute attr_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return {type, std::move(bytes)};
}

Attribute attr_bytes(CK_ATTRIBUTE_TYPE type, Bytes value) {
    return {type, std::move(value)};
}

Attribute attr_text(CK_ATTRIBUTE_TYPE type, std::string_view value) {
    return {type, to_bytes(value)};
}

std::string describe_ckr(std::string_view call, CK_RV rv) {
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rv));
    return std::string(call) + " failed: CKR " + code + " (" + platform::rv_name(rv) + ")";
}

// ---------------------------------------------------------------- Session

CK_OBJECT_HANDLE Session::create(const std::vector<Attribute>& attributes) const {
    std::vector<CK_ATTRIBUTE> tmpl = to_template(attributes);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    check(functions->C_CreateObject(handle, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()),
                                    &object),
          "C_CreateObject");
    return object;
}

// An empty `match` finds every object the session can see; without a login that leaves out the
// private ones. Handles found here are of use only while the module stays initialised.
std::vector<CK_OBJECT_HANDLE> Session::find(const std::vector<Attribute>& match) const {
    std::vector<CK_ATTRIBUTE> tmpl = to_template(match);
    check(functions->C_FindObjectsInit(handle, tmpl.empty() ? nullptr : tmpl.data(),
                                       static_cast<CK_ULONG>(tmpl.size())),
          "C_FindObjectsInit");
    // The search is read in batches until one comes back empty. 600 matches take four calls: 256,
    // 256, 88 and 0.
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[256];
    for (;;) {
        CK_ULONG count = 0;
        CK_RV rv = functions->C_FindObjects(handle, batch, 256, &count);
        // The search has to be ended before throwing, or the session would keep it active and
        // refuse the next C_FindObjectsInit. The result of that call is ignored so that the first
        // error is the one reported.
        if (rv != CKR_OK) {
            functions->C_FindObjectsFinal(handle);
            check(rv, "C_FindObjects");
        }
        if (count == 0) {
            break;
        }
        found.insert(found.end(), batch, batch + count);
    }
    check(functions->C_FindObjectsFinal(handle), "C_FindObjectsFinal");
    return found;
}

// Reads the value in two calls: with a null pointer the module only reports the length, then the
// second call fills a buffer of that size. For a sensitive or absent attribute the first check
// throws, before the length, which then means "unavailable", could be used as a buffer size.
Bytes Session::get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    check(functions->C_GetAttributeValue(handle, object, &attribute, 1), "C_GetAttributeValue");
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.empty() ? static_cast<void*>(&empty_value_stand_in) : value.data();
    check(functions->C_GetAttributeValue(handle, object, &attribute, 1), "C_GetAttributeValue");
    // The second call reports the length again, and the value is cut to what was really written.
    value.resize(attribute.ulValueLen);
    return value;
}

// ---------------------------------------------------------------- Token

Token::Token(const TokenFolder* folder, std::string label, std::string serial,
             std::string so_pin, std::string user_pin)
    : folder_(folder),
      label_(std::move(label)),
      serial_(std::move(serial)),
      so_pin_(std::move(so_pin)),
      user_pin_(std::move(user_pin)) {}

// If a step or `work` throws, logout and close are skipped and the module's destructor finalises
// everything. `work` must not call another method that initialises the module, such as
// count_objects: C_Initialize would report that it is already initialised and ModuleScope would
// throw.
void Token::with_session(const std::function<void(const Session&)>& work, bool login) {
    ModuleScope module(*folder_);
    CK_FUNCTION_LIST* f = module.functions();
    // Slot ids are handed out anew at every C_Initialize; the serial is what
    // stays.
    std::optional<CK_SLOT_ID> slot;
    // The slot is looked up anew on each call. Uninitialised slots are passed over before serials
    // are compared, and the first match is taken.
    for (CK_SLOT_ID id : module.slots()) {
        CK_TOKEN_INFO info = module.token_info(id);
        if ((info.flags & CKF_TOKEN_INITIALIZED) != 0 &&
            trimmed(info.serialNumber, sizeof info.serialNumber) == serial_) {
            slot = id;
            break;
        }
    }
    if (!slot) {
        throw std::runtime_error("no token with serial " + serial_ + " in " +
                                 folder_->path().string());
    }
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // PKCS#11 requires CKF_SERIAL_SESSION in every C_OpenSession; CKF_RW_SESSION is what allows
    // token objects to be created.
    check(f->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle),
          "C_OpenSession");
    // Without the login the session stays public: objects with CKA_PRIVATE true are not found,
    // which lets tests check what is visible before a PIN is given.
    if (login) {
        check(f->C_Login(handle, CKU_USER, pin_pointer(user_pin_),
                         static_cast<CK_ULONG>(user_pin_.size())),
              "C_Login (user)");
    }
    // The Session is a temporary and its handle is closed right after, so `work` must not keep
    // either. Results leave through variables the callback captures by reference.
    work(Session{f, handle, *slot});
    if (login) {
        check(f->C_Logout(handle), "C_Logout");
    }
    check(f->C_CloseSession(handle), "C_CloseSession");
}

// An unset class leaves the match list empty, and find then returns all visible objects.
std::size_t Token::count_objects(std::optional<CK_OBJECT_CLASS> object_class, bool login) {
    std::size_t count = 0;
    with_session(
        [&](const Session& s) {
            std::vector<Attribute> match;
            if (object_class) {
                match.push_back(attr_ulong(CKA_CLASS, *object_class));
            }
            count = s.find(match).size();
        },
        login);
    return count;
}

// Returns the key itself, so the caller still has the private half that the token may refuse to
// reveal.
RsaKey Token::add_rsa_key_pair(const Bytes& id, unsigned bits, const RsaKeyOptions& options) {
    RsaKey key = RsaKey::generate(bits);
    import_rsa_key_pair(key, id, options);
    return key;
}

void Token::import_rsa_key_pair(const RsaKey& key, const Bytes& id,
                                const RsaKeyOptions& options) {
    // Both halves are collected first and then written in one session, rather than initialising
    // the module and logging in once for each.
    std::vector<std::vector<Attribute>> objects;
    if (options.with_private_key) {
        // The private object carries all eight RSA numbers, the primes and CRT values included,
        // taken from the OpenSSL key by parameter name.
        std::vector<Attribute> priv = key_object(CKO_PRIVATE_KEY, CKK_RSA, options.private_key_is_private, id, {
            attr_bool(CKA_SIGN, options.sign),
            attr_bool(CKA_DECRYPT, options.decrypt),
            attr_bool(CKA_UNWRAP, options.unwrap),
            attr_bytes(CKA_MODULUS, key.component(OSSL_PKEY_PARAM_RSA_N)),
            attr_bytes(CKA_PUBLIC_EXPONENT, key.component(OSSL_PKEY_PARAM_RSA_E)),
            attr_bytes(CKA_PRIVATE_EXPONENT, key.component(OSSL_PKEY_PARAM_RSA_D)),
            attr_bytes(CKA_PRIME_1, key.component(OSSL_PKEY_PARAM_RSA_FACTOR1)),
            attr_bytes(CKA_PRIME_2, key.component(OSSL_PKEY_PARAM_RSA_FACTOR2)),
            attr_bytes(CKA_EXPONENT_1, key.component(OSSL_PKEY_PARAM_RSA_EXPONENT1)),
            attr_bytes(CKA_EXPONENT_2, key.component(OSSL_PKEY_PARAM_RSA_EXPONENT2)),
            attr_bytes(CKA_COEFFICIENT, key.component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)),
        });
        if (options.label) {
            priv.push_back(attr_text(CKA_LABEL, *options.label));
        }
        // Merged last, after the label, so that an extra can override anything set above, even the
        // class or the id that key_object put in.
        merge(priv, options.extra_private_attributes);
        objects.push_back(std::move(priv));
    }
    if (options.with_public_key) {
        // The public half has CKA_PRIVATE false whatever the options say, so it can be found
        // without a login. A test that needs otherwise passes CKA_PRIVATE as an extra public
        // attribute.
        std::vector<Attribute> pub = key_object(CKO_PUBLIC_KEY, CKK_RSA, false, id, {
            attr_bool(CKA_VERIFY, options.sign),
            attr_bool(CKA_ENCRYPT, options.decrypt),
            attr_bool(CKA_WRAP, options.wrap),
            attr_bytes(CKA_MODULUS, key.component(OSSL_PKEY_PARAM_RSA_N)),
            attr_bytes(CKA_PUBLIC_EXPONENT, key.component(OSSL_PKEY_PARAM_RSA_E)),
        });
        if (options.label) {
            pub.push_back(attr_text(CKA_LABEL, *options.label));
        }
        merge(pub, options.extra_public_attributes);
        objects.push_back(std::move(pub));
    }
    // With both halves switched off there is nothing to write, and the module is not initialised
    // at all.
    if (objects.empty()) {
        return;
    }
    add_raw_objects(*this, objects);
}

// ---------------------------------------------------------------- TokenFolder

namespace {

// SoftHSM's token files on tmpfs when asked and possible.
std::optional<std::filesystem::path> token_parent(TokenFolder::Storage storage) {
    // Creating entries in a folder takes both write and search permission, so both are tested. An
    // unset result leaves the choice of parent to TempFolder.
    if (storage == TokenFolder::Storage::memory && access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return std::nullopt;
}

}  // namespace

// folder_ is declared before conf_path_ and so exists by the time the body calls path(). The token
// directory and the configuration are both made here, before any ModuleScope can have SoftHSM read
// them.
TokenFolder::TokenFolder(Storage storage) : folder_("tokens", token_parent(storage)) {
    conf_path_ = path() / "softhsm2.conf";
    std::filesystem::create_directory(path() / "tokens");
    write_file("softhsm2.conf", "directories.tokendir = " + (path() / "tokens").string() +
                                    "\n"
                                    "objectstore.backend = file\n"
                                    "log.level = ERROR\n"
                                    "slots.removable = false\n");
}

std::map<std::string, std::string> TokenFolder::env() const {
    return {{"SOFTHSM2_CONF", conf_path_.string()}, {"SIGNPROBE_MODULE", softhsm_module_path()}};
}

// `name` should be relative: joining an absolute path with operator/ would discard the folder's
// own path.
std::filesystem::path TokenFolder::write_file(std::string_view name,
                                              std::string_view content) const {
    std::filesystem::path file = path() / std::filesystem::path(name);
    write_binary_file(file, content);
    return file;
}

Token TokenFolder::add_token(const std::string& label, const std::string& so_pin,
                             const std::string& user_pin) {
    // C_InitToken takes the label as exactly 32 bytes filled with spaces, with no length and no
    // NUL. "abc" becomes three letters and 29 spaces. The limit counts bytes, not characters: 32
    // bytes are accepted, 33 throw before the module is touched.
    CK_UTF8CHAR padded[32];
    if (label.size() > sizeof padded) {
        throw std::invalid_argument("token label longer than 32 bytes: " + label);
    }
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, label.data(), label.size());

    ModuleScope module(*this);
    CK_FUNCTION_LIST* f = module.functions();
    // Only an uninitialised slot will do: C_InitToken on one already in use would wipe that
    // token's objects.
    std::optional<CK_SLOT_ID> free_slot;
    for (CK_SLOT_ID id : module.slots()) {
        if ((module.token_info(id).flags & CKF_TOKEN_INITIALIZED) == 0) {
            free_slot = id;
            break;
        }
    }
    if (!free_slot) {
        throw std::runtime_error("no free slot in " + path().string());
    }
    // The token must be initialised before a session is opened on its slot, since C_InitToken is
    // refused while one exists.
    check(f->C_InitToken(*free_slot, pin_pointer(so_pin), static_cast<CK_ULONG>(so_pin.size()),
                         padded),
          "C_InitToken");
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    check(f->C_OpenSession(*free_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &session),
          "C_OpenSession");
    // C_InitPIN works only in a read-write session with the security officer logged in. Until it
    // has run, the token has no user PIN and the user login in with_session would fail.
    check(f->C_Login(session, CKU_SO, pin_pointer(so_pin), static_cast<CK_ULONG>(so_pin.size())),
          "C_Login (SO)");
    check(f->C_InitPIN(session, pin_pointer(user_pin), static_cast<CK_ULONG>(user_pin.size())),
          "C_InitPIN");
    check(f->C_Logout(session), "C_Logout");
    check(f->C_CloseSession(session), "C_CloseSession");
    // Token info is read again because the serial comes with the initialisation. The slot id still
    // holds here, as the module has not been finalised since it was listed.
    CK_TOKEN_INFO info = module.token_info(*free_slot);
    // The token stores this folder's address, so the folder must also stay where it is in memory.
    return Token(this, label, trimmed(info.serialNumber, sizeof info.serialNumber), so_pin,
                 user_pin);
}

// ---------------------------------------------------------------- certificate objects

std::vector<Attribute> certificate_attributes(const CertificateObject& certificate) {
    std::vector<Attribute> attributes = {
        attr_ulong(CKA_CLASS, CKO_CERTIFICATE),
        attr_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
        attr_bool(CKA_TOKEN, true),
        attr_bool(CKA_PRIVATE, certificate.is_private),
    };
    if (certificate.label) {
        attributes.push_back(attr_text(CKA_LABEL, *certificate.label));
    }
    // CKA_ID is written even when the id is empty, whereas an unset label adds no attribute.
    attributes.push_back(attr_bytes(CKA_ID, certificate.id));
    // The value need not be a certificate: when it does not parse, `parsed` is empty and the
    // object is still built, so tests can store broken ones.
    std::optional<CertificateNames> parsed = certificate_names(certificate.value);
    if (certificate.subject) {
        attributes.push_back(attr_bytes(CKA_SUBJECT, *certificate.subject));
    } else if (parsed) {
        attributes.push_back(attr_bytes(CKA_SUBJECT, parsed->subject));
    } else {
        // PKCS#11 requires a subject for X.509 certificate objects, so one is given even here:
        // 0x30 is the DER tag of a SEQUENCE and 0x00 its length.
        attributes.push_back(attr_bytes(CKA_SUBJECT, Bytes{0x30, 0x00}));
    }
    if (parsed) {
        attributes.push_back(attr_bytes(CKA_ISSUER, parsed->issuer));
        attributes.push_back(attr_bytes(CKA_SERIAL_NUMBER, parsed->serial_number));
    }
    attributes.push_back(attr_bytes(CKA_VALUE, certificate.value));
    // Extras come last so that they can replace even the attributes derived from the value, for
    // instance with an issuer that does not match it.
    merge(attributes, certificate.extra_attributes);
    return attributes;
}

void add_certificate(Token& token, const std::optional<std::string>& label, const Bytes& id,
                     const Bytes& value) {
    CertificateObject certificate;
    certificate.label = label;
    certificate.id = id;
    certificate.value = value;
    add_certificate(token, certificate);
}

void add_certificate(Token& token, const CertificateObject& certificate) {
    // The attributes are built before the session opens, so an error in building them leaves the
    // module untouched.
    std::vector<Attribute> attributes = certificate_attributes(certificate);
    token.with_session([&](const Session& s) { s.create(attributes); });
}

// An object given without CKA_TOKEN true is a session object: it is gone when this session closes,
// before the function returns.
void add_raw_object(Token& token, const std::vector<Attribute>& attributes) {
    token.with_session([&](const Session& s) { s.create(attributes); });
}

// Objects are created in order, and nothing is rolled back: if the third fails, the first two stay
// on the token and the exception reaches the caller.
void add_raw_objects(Token& token, const std::vector<std::vector<Attribute>>& objects) {
    token.with_session([&](const Session& s) {
        for (const auto& attributes : objects) {
            s.create(attributes);
        }
    });
}

std::vector<Attribute> key_object(CK_OBJECT_CLASS object_class, CK_KEY_TYPE key_type, bool is_private,
                                  const Bytes& id, const std::vector<Attribute>& more) {
    std::vector<Attribute> attributes = {
        attr_ulong(CKA_CLASS, object_class),
        attr_ulong(CKA_KEY_TYPE, key_type),
        attr_bool(CKA_TOKEN, true),
        attr_bool(CKA_PRIVATE, is_private),
        attr_bytes(CKA_ID, id),
    };
    // `more` is appended without merging, so a type already among the five above would appear
    // twice in the template. Use merge on the result to replace one of them.
    attributes.insert(attributes.end(), more.begin(), more.end());
    return attributes;
}

void add_certificates_bulk(Token& token, std::size_t n,
                           const std::function<CertificateObject(std::size_t)>& make) {
    // `make` runs while the module is initialised and the session open, so it must not call
    // anything that opens a session of its own, such as add_certificate. Certificates are built
    // one at a time rather than all held in memory.
    token.with_session([&](const Session& s) {
        for (std::size_t i = 0; i < n; ++i) {
            s.create(certificate_attributes(make(i)));
        }
    });
}

void add_certificates_bulk(Token& token, std::size_t n, const Bytes& value) {
    // The subject and issuer are the same for every copy: parse once.
    CertificateObject base;
    base.value = value;
    std::vector<Attribute> attributes = certificate_attributes(base);
    char label[32];
    token.with_session([&](const Session& s) {
        for (std::size_t i = 0; i < n; ++i) {
            // "cert-", at most twenty digits and the NUL fit in 32 bytes. From index 100000 on the
            // number simply grows wider than five digits.
            std::snprintf(label, sizeof label, "cert-%05zu", i);
            // The highest byte comes first: index 258 gives 00 00 01 02.
            Bytes id = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                        static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
            // Each object starts from a fresh copy of the shared attributes. The base has an empty
            // CKA_ID but no label, so merge replaces the id in place and appends the label.
            std::vector<Attribute> these = attributes;
            merge(these, {attr_text(CKA_LABEL, label), attr_bytes(CKA_ID, std::move(id))});
            s.create(these);
        }
    });
}

}  // namespace sptest
