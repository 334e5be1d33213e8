// A token's private keys by their CKA_ID, from one search for all of them:
// a run that signs with several of a token's keys (--all) finds each one's
// key there, rather than in a search of its own that visits every object of
// the token again (on SoftHSM2 each does), N searches for N keys.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <unordered_map>

namespace platform {

// A private key as the one search read it.
struct IndexedKey {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_KEY_TYPE type = 0;
    bool type_known = false;
    bool always_authenticate = false;
    bool ordinary = false;  // CKA_ALWAYS_AUTHENTICATE read, and false
};

// The keys of one id: the first the module gave, and the first ordinary one
// (what a search that asks for an ordinary key first would find).
struct IndexedId {
    IndexedKey first;
    IndexedKey first_ordinary;
};

class PrivateKeyIndex {
public:
    // Whether the key of this id is to be taken from the index, built now
    // if need be, rather than found by a search of its own: from the second
    // id looked for in one login state on. The first id's key is found by
    // its own search (again, when it is looked for again), so that a run
    // that signs once reads no other key; a login shows keys that were
    // hidden, so the index is built again after it.
    bool use(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, bool logged_in, const std::string& id);
    // The keys under this id, or null.
    const IndexedId* find(const std::string& id) const;
    // Whether a key the index does not hold is not on the token either:
    // false when a key could not be read or the search did not end well,
    // and a key not found is then looked for by its own search.
    bool complete() const { return complete_; }

private:
    // One search for every private key the session sees, each key's id,
    // type and CKA_ALWAYS_AUTHENTICATE read in one call.
    void build(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, bool logged_in);

    bool built_ = false;
    bool built_logged_in_ = false;
    // A key was looked for by its own search, and under which id: before,
    // after the login.
    bool searched_[2] = {false, false};
    std::string searched_id_[2];
    bool complete_ = false;
    std::unordered_map<std::string, IndexedId> by_id_;
};

}  // namespace platform
