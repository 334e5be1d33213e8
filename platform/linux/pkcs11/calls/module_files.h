// p11-kit's module files (".module"), read for the library each names: the
// call layer looks at each module's function list before p11-kit loads
// them all.
#pragma once

#include <string>
#include <vector>

namespace platform::calls::detail {

// The package's and the administrator's folders, and the user's where
// p11-kit reads it (not for root). A module file kept from this program
// (enable-in, disable-in) is left out as p11-kit leaves it out. A bare
// library name is p11-kit's, from its module folder.
std::vector<std::string> configured_module_libraries();

}  // namespace platform::calls::detail
