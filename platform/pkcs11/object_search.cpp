/*
 * Gathers object handles from a module in batches of at most 1024, appending each to one vector
 * until max is reached or a batch fails or comes back empty; handles gathered before a failure are
 * kept.
 */
#include "platform/pkcs11/object_search.h"

#include <algorithm>

namespace platform {

std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match,
                                           CK_ULONG count, std::size_t max) {
    std::vector<CK_OBJECT_HANDLE> found;
    if (f->C_FindObjectsInit(session, match, count) != CKR_OK) return found;
    constexpr std::size_t BATCH = 1024;
    CK_OBJECT_HANDLE batch[BATCH];
    while (found.size() < max) {
        CK_ULONG got = 0;
        // With max 1500 the first round asks for 1024 and the second for 476.
        CK_ULONG asked = static_cast<CK_ULONG>(std::min(BATCH, max - found.size()));
        if (f->C_FindObjects(session, batch, asked, &got) != CKR_OK || got == 0) break;
        found.insert(found.end(), batch, batch + got);
    }
    f->C_FindObjectsFinal(session);
    return found;
}

}  // namespace platform
