// Bounds on what a module's answers may make the platform allocate or walk
// (value lengths, slot and object counts, signature sizes): a module is
// someone else's code, and a length it hands back is checked against these
// before it is used. Each bound goes here as a named constant with the
// reason for its size, well above what any real token reaches.
#pragma once

#include <cstddef>

namespace platform::limits {}  // namespace platform::limits
