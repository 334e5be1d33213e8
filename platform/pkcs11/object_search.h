// The one object search: C_FindObjectsInit, C_FindObjects until the module
// has no more (or enough were found), C_FindObjectsFinal.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace platform {

// The objects matching the template (every object for an empty one), at most
// max of them; empty when the search cannot start.
std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match,
                                           CK_ULONG count,
                                           std::size_t max = std::numeric_limits<std::size_t>::max());

}  // namespace platform
