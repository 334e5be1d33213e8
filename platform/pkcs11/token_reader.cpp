#include "platform/pkcs11/token_reader.h"

#include <p11-kit/p11-kit.h>

#include <unordered_map>

#include "platform/pkcs11/attributes.h"
#include "platform/pkcs11/modules.h"
#include "platform/pkcs11/object_search.h"
#include "platform/pkcs11/quirks.h"

namespace platform {
namespace {

// Every attribute the store needs, of any object, in one call: on tokens such
// as SoftHSM2 every search visits every object, so the token is searched once.
const std::vector<CK_ATTRIBUTE_TYPE> OBJECT_FIELDS = {CKA_CLASS,   CKA_CERTIFICATE_TYPE, CKA_ID,      CKA_KEY_TYPE,
                                                      CKA_DECRYPT, CKA_UNWRAP,           CKA_ENCRYPT, CKA_WRAP,
                                                      CKA_DERIVE,  CKA_VALUE,            CKA_LABEL};
const std::vector<CK_ATTRIBUTE_TYPE> CERTIFICATE_FIELDS = {CKA_VALUE, CKA_LABEL, CKA_ID};

// Elliptic-curve keys neither decrypt nor unwrap: theirs is key agreement.
bool elliptic(CK_KEY_TYPE type) { return type == CKK_EC || type == CKK_EC_EDWARDS; }

}  // namespace

void read_token(Store& store, Token& token) {
    CK_FUNCTION_LIST* f = token.module->functions;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        warn_module(token.module->file_name, ("token " + token.label).c_str(), p11_kit_strerror(rv));
        token.unread = p11_kit_strerror(rv);
        return;
    }

    std::unordered_map<std::string, KeyFacts> keys;
    std::vector<std::unique_ptr<Certificate>> found;
    bool public_halves_count = public_half_stands_for_private_key(token);
    AttributeReader object(OBJECT_FIELDS);
    AttributeReader certificate_fields(CERTIFICATE_FIELDS);
    AttributeReader key_id({CKA_ID});
    std::vector<CK_OBJECT_HANDLE> handles = find_objects(f, session, nullptr, 0);
    token.objects = handles.size();
    for (CK_OBJECT_HANDLE handle : handles) {
        // One code answers for every attribute a token could not give, so
        // here a value too large for the first try looks like an absent one.
        if (!object.read(f, session, handle, false)) {
            ++token.unread_objects;
            continue;
        }
        CK_ULONG object_class = object.number(CKA_CLASS);
        if (object_class == CKO_CERTIFICATE && object.number(CKA_CERTIFICATE_TYPE) == CKC_X_509) {
            const AttributeReader* fields = &object;
            if (!object.has(CKA_VALUE) || !object.has(CKA_LABEL) || !object.has(CKA_ID)) {
                // Asked again on their own, whatever their size.
                if (!certificate_fields.read(f, session, handle, true)) {
                    ++token.unread_objects;
                    continue;
                }
                fields = &certificate_fields;
            }
            auto certificate = std::make_unique<Certificate>();
            std::string_view bytes = fields->bytes(CKA_VALUE);
            certificate->value.assign(bytes.begin(), bytes.end());
            certificate->label = std::string(fields->bytes(CKA_LABEL));
            certificate->id = std::string(fields->bytes(CKA_ID));
            certificate->has_id = fields->has(CKA_ID);
            found.push_back(std::move(certificate));
            continue;
        }
        bool is_private = object_class == CKO_PRIVATE_KEY;
        if (!(is_private || (object_class == CKO_PUBLIC_KEY && public_halves_count))) continue;
        std::string_view id = object.bytes(CKA_ID);
        if (!object.has(CKA_ID)) {
            // Missing, or too large for the first try: asked again on its own.
            if (!key_id.read(f, session, handle, true) || !key_id.has(CKA_ID)) continue;
            id = key_id.bytes(CKA_ID);
        }
        KeyFacts& facts = keys[std::string(id)];
        if (facts.present && facts.from_private && !is_private) continue;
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
    }
    f->C_CloseSession(session);

    for (auto& certificate : found) {
        certificate->store = &store;
        certificate->index = store.certificates.size();
        certificate->token = &token;
        if (certificate->has_id) {
            auto key = keys.find(certificate->id);
            if (key != keys.end()) certificate->key = key->second;
        }
        certificate->context.dwCertEncodingType = X509_ASN_ENCODING;
        certificate->context.pbCertEncoded = certificate->value.data();
        certificate->context.cbCertEncoded = static_cast<DWORD>(certificate->value.size());
        certificate->context.pCertInfo = nullptr;
        certificate->context.hCertStore = &store;
        store.certificates.push_back(std::move(certificate));
    }
}

}  // namespace platform
