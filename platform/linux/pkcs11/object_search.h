// The one object search: C_FindObjectsInit, C_FindObjects until the module
// has no more (or enough were found), C_FindObjectsFinal. The module's
// counts are checked: never more handles than the room given, never past the
// search limit, each handle once.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace platform {

struct SearchResult {
    std::vector<CK_OBJECT_HANDLE> handles;  // in the module's order, each once
    // The rule or limit the module broke, for a line on standard error;
    // the handles are then not to be used. Empty when none.
    std::string fault;
    CK_RV rv = CKR_OK;             // a failed call, when the search ended on one
    const char* failed = nullptr;  // which call that was
    bool repeated = false;         // a handle came more than once (listed once)
};

// The objects matching the template (every object for an empty one), at
// most max of them.
SearchResult search_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count,
                            std::size_t max = std::numeric_limits<std::size_t>::max());

// The same, for callers that only need the handles: empty when the search
// cannot start or the module broke a rule.
std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match,
                                           CK_ULONG count, std::size_t max = std::numeric_limits<std::size_t>::max());

}  // namespace platform
