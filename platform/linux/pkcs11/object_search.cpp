#include "platform/linux/pkcs11/object_search.h"

#include <algorithm>
#include <unordered_set>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/limits.h"

namespace platform {

SearchResult search_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count,
                            std::size_t max) {
    SearchResult result;
    result.rv = calls::find_objects_init(f, session, match, count);
    if (result.rv != CKR_OK) {
        result.failed = "C_FindObjectsInit";
        return result;
    }
    CK_OBJECT_HANDLE batch[limits::SEARCH_BATCH];
    std::unordered_set<CK_OBJECT_HANDLE> seen;
    std::size_t handed_out = 0;
    while (result.handles.size() < max) {
        CK_ULONG room = static_cast<CK_ULONG>(std::min(limits::SEARCH_BATCH, max - result.handles.size()));
        CK_ULONG got = 0;
        result.rv = calls::find_objects(f, session, batch, room, &got);
        if (result.rv != CKR_OK) result.failed = "C_FindObjects";
        if (result.rv != CKR_OK || got == 0) break;
        if (got > room) {
            result.fault =
                "C_FindObjects gave " + std::to_string(got) + " handles for room for " + std::to_string(room);
            break;
        }
        handed_out += got;
        if (handed_out > limits::OBJECTS_PER_SEARCH) {
            result.fault = "C_FindObjects did not end after " + std::to_string(limits::OBJECTS_PER_SEARCH) + " handles";
            break;
        }
        for (CK_ULONG i = 0; i < got; ++i) {
            if (seen.insert(batch[i]).second) {
                result.handles.push_back(batch[i]);
            } else {
                result.repeated = true;
            }
        }
    }
    calls::find_objects_final(f, session);
    if (!result.fault.empty()) result.handles.clear();
    return result;
}

std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match,
                                           CK_ULONG count, std::size_t max) {
    return search_objects(f, session, match, count, max).handles;
}

}  // namespace platform
