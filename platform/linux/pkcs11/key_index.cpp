#include "platform/linux/pkcs11/key_index.h"

#include "platform/linux/pkcs11/attributes.h"
#include "platform/linux/pkcs11/object_search.h"

namespace platform {

bool PrivateKeyIndex::use(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, bool logged_in, const std::string& id) {
    if (built_ && built_logged_in_ == logged_in) return true;
    if (!searched_[logged_in]) {
        searched_[logged_in] = true;
        searched_id_[logged_in] = id;
        return false;
    }
    if (searched_id_[logged_in] == id) return false;
    build(f, session, logged_in);
    return true;
}

void PrivateKeyIndex::build(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, bool logged_in) {
    built_ = true;
    built_logged_in_ = logged_in;
    by_id_.clear();
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &key_class, sizeof key_class}};
    SearchResult search = search_objects(f, session, match, 1);
    complete_ = search.fault.empty() && search.failed == nullptr;
    AttributeReader key({CKA_ID, CKA_KEY_TYPE, CKA_ALWAYS_AUTHENTICATE});
    for (CK_OBJECT_HANDLE handle : search.handles) {
        key.begin(f, session, handle);
        key.read({CKA_ID, CKA_KEY_TYPE, CKA_ALWAYS_AUTHENTICATE});
        key.complete({CKA_ID});
        // A key whose id the module does not give may be any certificate's.
        if (!key.fault().empty() || !key.has(CKA_ID)) {
            complete_ = false;
            continue;
        }
        IndexedKey found;
        found.handle = handle;
        found.type_known = key.has(CKA_KEY_TYPE);
        found.type = key.number(CKA_KEY_TYPE);
        found.always_authenticate = key.flag(CKA_ALWAYS_AUTHENTICATE);
        found.ordinary = key.has(CKA_ALWAYS_AUTHENTICATE) && !found.always_authenticate;
        IndexedId& keys = by_id_[std::string(key.bytes(CKA_ID))];
        if (keys.first.handle == CK_INVALID_HANDLE) keys.first = found;
        if (found.ordinary && keys.first_ordinary.handle == CK_INVALID_HANDLE) keys.first_ordinary = found;
    }
}

const IndexedId* PrivateKeyIndex::find(const std::string& id) const {
    auto found = by_id_.find(id);
    return found != by_id_.end() ? &found->second : nullptr;
}

}  // namespace platform
