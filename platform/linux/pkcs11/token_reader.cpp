#include "platform/linux/pkcs11/token_reader.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/pkcs11/attributes.h"
#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/diagnostics.h"
#include "platform/linux/pkcs11/limits.h"
#include "platform/linux/pkcs11/names.h"
#include "platform/linux/pkcs11/object_search.h"
#include "platform/linux/pkcs11/quirks.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/uri.h"

namespace platform {
namespace {

// Each list is made at its first use, never before main: a process that has
// no memory must get as far as main to say so.
//
// What the store needs of an X.509 certificate, found by a search for that
// class and type: the value in the same call, the class and type again to
// check what the search found. No other object's value is ever asked: on a
// card a data object's value is card traffic, and a value OpenSC cannot read
// fails the whole call. Whether the token marks it as a trust anchor or an
// authority comes with the rest.
const std::vector<CK_ATTRIBUTE_TYPE>& certificate_fields() {
    static const auto* fields = new std::vector<CK_ATTRIBUTE_TYPE>{
        CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_VALUE, CKA_LABEL, CKA_ID, CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY};
    return *fields;
}
// CKA_CERTIFICATE_CATEGORY of a certificate authority.
constexpr CK_ULONG CATEGORY_AUTHORITY = 2;
// What the store needs of any other object, in one call: its class (and a
// certificate's type), and a key's id, type and use.
const std::vector<CK_ATTRIBUTE_TYPE>& object_fields() {
    static const auto* fields = new std::vector<CK_ATTRIBUTE_TYPE>{
        CKA_CLASS,  CKA_CERTIFICATE_TYPE, CKA_ID,   CKA_KEY_TYPE, CKA_DECRYPT,
        CKA_UNWRAP, CKA_ENCRYPT,          CKA_WRAP, CKA_DERIVE,   CKA_ALWAYS_AUTHENTICATE};
    return *fields;
}
// What each class of key needs of them, read on their own where the one call
// did not give them.
const std::vector<CK_ATTRIBUTE_TYPE>& private_key_fields() {
    static const auto* fields = new std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID,     CKA_KEY_TYPE, CKA_DECRYPT,
                                                                   CKA_UNWRAP, CKA_DERIVE,   CKA_ALWAYS_AUTHENTICATE};
    return *fields;
}
const std::vector<CK_ATTRIBUTE_TYPE>& public_key_fields() {
    static const auto* fields =
        new std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID, CKA_KEY_TYPE, CKA_ENCRYPT, CKA_WRAP, CKA_DERIVE};
    return *fields;
}
// Both in one call, on a token whose values cost nothing to ask
// (values_come_with_their_class(), quirks.h).
const std::vector<CK_ATTRIBUTE_TYPE>& every_field() {
    static const auto* every = [] {
        auto* fields = new std::vector<CK_ATTRIBUTE_TYPE>(object_fields());
        for (CK_ATTRIBUTE_TYPE type : certificate_fields()) {
            if (std::find(fields->begin(), fields->end(), type) == fields->end()) fields->push_back(type);
        }
        return fields;
    }();
    return *every;
}

// Elliptic-curve keys neither decrypt nor unwrap: theirs is key agreement.
bool elliptic(CK_KEY_TYPE type) { return type == CKK_EC || type == CKK_EC_EDWARDS; }

struct TokenContents {
    std::unordered_map<std::string, KeyFacts> keys;
    std::vector<std::unique_ptr<Certificate>> certificates;
    std::size_t certificate_bytes = 0;
};

// Every object of the token, each once; false when the token is to be
// skipped (said on standard error).
bool find_every_object(Token& token, CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>& handles) {
    SearchResult search = search_objects(token.module->functions, session, nullptr, 0);
    if (!search.fault.empty()) {
        tell_token(token, search.fault + "; the token is skipped");
        token.unread = search.fault;
        return false;
    }
    if (search.failed != nullptr) {
        tell_token(token, failed_call(search.failed, search.rv));
        if (search.handles.empty()) token.unread = rv_description(search.rv);
    }
    token.objects = search.handles.size();
    if (search.repeated) tell_token(token, "C_FindObjects gave the same object more than once; it is read once");
    handles = std::move(search.handles);
    return true;
}

// The certificates' own search: a module that cannot search by class and
// type has its certificates found among all objects instead, where a failed
// search was told already.
std::vector<CK_OBJECT_HANDLE> find_certificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE certificate_match[] = {{CKA_CLASS, &certificate_class, sizeof certificate_class},
                                        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    SearchResult certificate_search = search_objects(f, session, certificate_match, 2);
    if (!certificate_search.fault.empty() || certificate_search.failed != nullptr) return {};
    return std::move(certificate_search.handles);
}

// Whether the object is, as it says itself, an X.509 certificate.
bool x509_certificate(const AttributeReader& object) {
    return object.number(CKA_CLASS) == CKO_CERTIFICATE && object.number(CKA_CERTIFICATE_TYPE) == CKC_X_509;
}

// An X.509 certificate object into the token's contents; false when the
// token is to be skipped.
bool add_certificate(Token& token, const AttributeReader& object, TokenContents& contents) {
    if (!object.has(CKA_VALUE)) {
        tell_token(token, "C_GetAttributeValue withheld the CKA_VALUE of a certificate: " +
                              answer_text(object.why_missing(CKA_VALUE)) + "; the certificate is skipped");
        ++token.unread_objects;
        return true;
    }
    std::string_view bytes = object.bytes(CKA_VALUE);
    contents.certificate_bytes += bytes.size();
    if (contents.certificate_bytes > limits::TOKEN_CERTIFICATE_BYTES) {
        tell_token(token, "its certificates hold more than " + std::to_string(limits::TOKEN_CERTIFICATE_BYTES) +
                              " bytes; the token is skipped");
        return false;
    }
    // A trust anchor or an authority the token marks as such is not a
    // personal certificate, as p11-kit-trust's are not; it may still be an
    // intermediate of the others' chains.
    if ((object.has(CKA_TRUSTED) && object.flag(CKA_TRUSTED)) ||
        (object.has(CKA_CERTIFICATE_CATEGORY) && object.number(CKA_CERTIFICATE_CATEGORY) == CATEGORY_AUTHORITY)) {
        ++token.left_out_authorities;
        token.authorities.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    auto entry = std::make_unique<Certificate>();
    entry->value.assign(bytes.begin(), bytes.end());
    entry->label = std::string(object.bytes(CKA_LABEL));
    entry->id = std::string(object.bytes(CKA_ID));
    entry->has_id = object.has(CKA_ID);
    contents.certificates.push_back(std::move(entry));
    return true;
}

// The certificates the certificates' own search found, with their values;
// each handle read is left in `read`. False when the token is to be skipped.
bool read_found_certificates(Token& token, CK_SESSION_HANDLE session, AttributeReader& certificate,
                             TokenContents& contents, std::unordered_set<CK_OBJECT_HANDLE>& read) {
    CK_FUNCTION_LIST* f = token.module->functions;
    for (CK_OBJECT_HANDLE handle : find_certificates(f, session)) {
        certificate.begin(f, session, handle);
        certificate.complete(certificate_fields());
        if (!certificate.fault().empty()) {
            tell_token(token, certificate.fault() + "; the object is skipped");
            ++token.unread_objects;
            read.insert(handle);
            continue;
        }
        // What the search gave that is no certificate is read with the other
        // objects, as what it says it is.
        if (!x509_certificate(certificate)) continue;
        read.insert(handle);
        if (!add_certificate(token, certificate, contents)) return false;
    }
    return true;
}

// One object no certificates' search read: its class (0 when it has none)
// and what its class needs. An X.509 certificate among them has its value
// read, and `is_certificate` set: into `certificate`, or, with `one_call`,
// in the call that read its class, into `object` itself.
CK_ULONG read_object(AttributeReader& object, AttributeReader& certificate, CK_FUNCTION_LIST* f,
                     CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, bool one_call, bool public_halves_count,
                     bool& is_certificate) {
    object.begin(f, session, handle);
    object.read(one_call ? every_field() : object_fields());
    // Without its class an object is nothing the store can use.
    object.complete({CKA_CLASS});
    CK_ULONG object_class = object.number(CKA_CLASS);
    is_certificate = false;
    if (object_class == CKO_CERTIFICATE) {
        // One the certificates' search did not give: its value is asked
        // once it says it is an X.509 certificate.
        object.complete({CKA_CERTIFICATE_TYPE});
        is_certificate = object.number(CKA_CERTIFICATE_TYPE) == CKC_X_509 && object.fault().empty();
        if (is_certificate && one_call) {
            object.complete(certificate_fields());
        } else if (is_certificate) {
            certificate.begin(f, session, handle);
            certificate.complete(certificate_fields());
        }
    } else if (object_class == CKO_PRIVATE_KEY) {
        object.complete(private_key_fields());
    } else if (object_class == CKO_PUBLIC_KEY && public_halves_count) {
        object.complete(public_key_fields());
    }
    return object_class;
}

// A key's facts under its id; a private key's facts stand over its public
// half's.
void add_key(const AttributeReader& object, bool is_private, TokenContents& contents) {
    KeyFacts& facts = contents.keys[std::string(object.bytes(CKA_ID))];
    if (facts.present && facts.from_private && !is_private) return;
    facts.present = true;
    facts.from_private = is_private;
    facts.type = object.number(CKA_KEY_TYPE);
    // A private key's use is told by decrypt and unwrap; a public key's
    // by the matching encrypt and wrap; an elliptic-curve key's, of either
    // half, by derive.
    if (elliptic(facts.type)) {
        facts.exchange = object.flag(CKA_DERIVE);
    } else {
        facts.exchange = is_private ? object.flag(CKA_DECRYPT) || object.flag(CKA_UNWRAP)
                                    : object.flag(CKA_ENCRYPT) || object.flag(CKA_WRAP);
    }
    facts.always_authenticate = is_private && object.flag(CKA_ALWAYS_AUTHENTICATE);
}

// Reads these objects (those not in `read`, which each joins) into the
// token's contents: certificates with their values, keys with their facts.
// False when the token is to be skipped (said on standard error).
bool read_listed(Token& token, CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& handles,
                 TokenContents& contents, std::unordered_set<CK_OBJECT_HANDLE>& read) {
    bool one_call = values_come_with_their_class(token);
    bool public_halves_count = public_half_stands_for_private_key(token);
    AttributeReader certificate(certificate_fields());
    AttributeReader object(one_call ? every_field() : object_fields());
    for (CK_OBJECT_HANDLE handle : handles) {
        if (!read.insert(handle).second) continue;
        bool is_certificate = false;
        CK_ULONG object_class = read_object(object, certificate, token.module->functions, session, handle, one_call,
                                            public_halves_count, is_certificate);
        const AttributeReader& certificate_read = one_call ? object : certificate;
        const std::string& fault = is_certificate ? certificate_read.fault() : object.fault();
        if (!fault.empty()) {
            tell_token(token, fault + "; the object is skipped");
            ++token.unread_objects;
            continue;
        }
        if (!object.has(CKA_CLASS)) {
            ++token.unread_objects;
            continue;
        }
        if (is_certificate) {
            if (!add_certificate(token, certificate_read, contents)) return false;
            continue;
        }
        bool is_private = object_class == CKO_PRIVATE_KEY;
        bool is_key = is_private || (object_class == CKO_PUBLIC_KEY && public_halves_count);
        if (is_key && object.has(CKA_ID)) add_key(object, is_private, contents);
    }
    return true;
}

// The handles a search found, or none when it failed or broke a rule.
std::vector<CK_OBJECT_HANDLE> found_by(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                       std::vector<CK_ATTRIBUTE> match) {
    SearchResult search = search_objects(f, session, match.data(), static_cast<CK_ULONG>(match.size()));
    if (!search.fault.empty() || search.failed != nullptr) return {};
    return std::move(search.handles);
}

// The DER of a certificate's issuer name, as the CKA_SUBJECT of that issuer
// on a token holds it; empty when the value is not a certificate, or when
// it issued itself (its chain needs no other). OpenSSL's parse: the value is
// the token's, untrusted.
std::string issuer_name_der(const std::vector<BYTE>& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (x == nullptr || X509_check_issued(x.get(), x.get()) == X509_V_OK) return {};
    unsigned char* encoded = nullptr;
    int size = i2d_X509_NAME(X509_get_issuer_name(x.get()), &encoded);
    if (size <= 0) return {};
    std::string out(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_free(encoded);
    return out;
}

// The token's authorities on the paths of the certificates read so far,
// for their chains: each issuer looked for by its name as subject, and the
// issuer's issuer in turn, as far as the token holds them. A certificate
// that issued itself needs none. False when the token is to be skipped.
bool read_issuers(Token& token, CK_SESSION_HANDLE session, TokenContents& contents,
                  std::unordered_set<CK_OBJECT_HANDLE>& read) {
    std::vector<std::string> pending;
    for (const auto& certificate : contents.certificates) {
        pending.push_back(issuer_name_der(certificate->value));
    }
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    std::unordered_set<std::string> asked;
    // As deep as a chain is followed (x509/health.cpp).
    constexpr std::size_t MOST_ISSUERS = 10;
    while (!pending.empty() && asked.size() < MOST_ISSUERS) {
        std::string issuer = std::move(pending.back());
        pending.pop_back();
        if (issuer.empty() || !asked.insert(issuer).second) continue;
        std::size_t known = token.authorities.size();
        std::size_t listed = contents.certificates.size();
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &certificate_class, sizeof certificate_class},
                                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                {CKA_SUBJECT, issuer.data(), static_cast<CK_ULONG>(issuer.size())}};
        std::vector<CK_OBJECT_HANDLE> found =
            found_by(token.module->functions, session, {match[0], match[1], match[2]});
        if (!read_listed(token, session, found, contents, read)) return false;
        // The issuers found, as authorities or as certificates the choice
        // then leaves out (slots.cpp keeps them as authorities): theirs next.
        for (std::size_t i = known; i < token.authorities.size(); ++i) {
            pending.push_back(issuer_name_der(token.authorities[i]));
        }
        for (std::size_t i = listed; i < contents.certificates.size(); ++i) {
            pending.push_back(issuer_name_der(contents.certificates[i]->value));
        }
    }
    return true;
}

enum class ChosenRead { found, none, skip_token };

// A choice by the URI's id or object: the objects those match, searched
// for with them, rather than the whole token read and then filtered; then
// the keys of the chosen certificates' ids (a search each, where the URI
// named no id) and the authorities on their paths (read_issuers). On
// SoftHSM2 every search visits every object: a chosen certificate with its
// issuer off the token costs two searches before the login, one that
// issued itself one. What the choice left unread is not counted: the store
// facts count the certificates read and not chosen. `none` when no
// certificate is chosen so (or a search failed): the whole token is read
// then, so that an empty store says what it held.
ChosenRead read_chosen(Token& token, CK_SESSION_HANDLE session, const TokenChoice& choice,
                       const std::vector<CK_ATTRIBUTE>& chosen, TokenContents& contents) {
    CK_FUNCTION_LIST* f = token.module->functions;
    SearchResult search =
        search_objects(f, session, const_cast<CK_ATTRIBUTE*>(chosen.data()), static_cast<CK_ULONG>(chosen.size()));
    if (!search.fault.empty() || search.failed != nullptr) return ChosenRead::none;
    std::unordered_set<CK_OBJECT_HANDLE> read;
    if (!read_listed(token, session, search.handles, contents, read)) return ChosenRead::skip_token;
    std::unordered_set<std::string> ids;
    for (const auto& certificate : contents.certificates) {
        if (choice.matches_certificate(certificate->label, certificate->id)) ids.insert(certificate->id);
    }
    if (ids.empty()) return ChosenRead::none;
    bool by_id = std::any_of(chosen.begin(), chosen.end(), [](const CK_ATTRIBUTE& a) { return a.type == CKA_ID; });
    if (!by_id) {
        for (const std::string& id : ids) {
            CK_ATTRIBUTE match = {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())};
            if (!read_listed(token, session, found_by(f, session, {match}), contents, read)) {
                return ChosenRead::skip_token;
            }
        }
    }
    if (!read_issuers(token, session, contents, read)) return ChosenRead::skip_token;
    token.objects = read.size();
    return ChosenRead::found;
}

// False when the token is to be skipped (said on standard error).
bool read_objects(Token& token, CK_SESSION_HANDLE session, const TokenChoice& choice, TokenContents& contents) {
    std::vector<CK_ATTRIBUTE> chosen = choice.object_template();
    if (!chosen.empty()) {
        ChosenRead outcome = read_chosen(token, session, choice, chosen, contents);
        if (outcome != ChosenRead::none) return outcome == ChosenRead::found;
        // Read again whole: what the chosen read counted goes.
        contents = TokenContents();
        token.objects = 0;
        token.unread_objects = 0;
        token.left_out_authorities = 0;
        token.authorities.clear();
        token.unchosen_certificates = 0;
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    if (!find_every_object(token, session, handles)) return false;
    AttributeReader certificate(certificate_fields());
    std::unordered_set<CK_OBJECT_HANDLE> read;
    // Where values cost nothing, the one search over every object reads
    // the certificates too; elsewhere they have a search of their own, so
    // that no other object is asked for its value.
    if (!values_come_with_their_class(token) && !read_found_certificates(token, session, certificate, contents, read)) {
        return false;
    }
    return read_listed(token, session, handles, contents, read);
}

// The token's certificates into the store, each with the facts of the key
// with its id.
void add_to_store(Store& store, Token& token, TokenContents& contents) {
    for (auto& certificate : contents.certificates) {
        certificate->store = &store;
        certificate->index = store.certificates.size();
        certificate->token = &token;
        if (certificate->has_id) {
            auto key = contents.keys.find(certificate->id);
            if (key != contents.keys.end()) certificate->key = key->second;
        }
        certificate->context.dwCertEncodingType = X509_ASN_ENCODING;
        certificate->context.pbCertEncoded = certificate->value.data();
        certificate->context.cbCertEncoded = static_cast<DWORD>(certificate->value.size());
        certificate->context.pCertInfo = nullptr;
        certificate->context.hCertStore = &store;
        store.certificates.push_back(std::move(certificate));
    }
}

}  // namespace

void read_token(Store& store, Token& token, const TokenChoice& choice) {
    ModuleWait wait(token_title(token), "reading its certificates");
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_SESSION_HANDLE opened = 0;
    CK_RV rv = calls::open_session(f, token.slot, CKF_SERIAL_SESSION, &opened);
    if (rv != CKR_OK) {
        tell_token(token, failed_call("C_OpenSession", rv) + "; the token is skipped");
        token.unread = rv_description(rv);
        return;
    }
    // Closed when the token cannot be read.
    Session session(f, opened);

    TokenContents contents;
    bool whole = false;
    try {
        whole = read_objects(token, session.handle(), choice, contents);
    } catch (const std::bad_alloc&) {
        tell_token(token, "out of memory while reading it; the token is skipped");
        token.unread = "out of memory";
    }
    if (!whole) return;
    // Kept open: the token's providers sign in it (modules.cpp closes it).
    token.session = std::move(session);
    add_to_store(store, token, contents);
}

}  // namespace platform
