// The one format of every line about a module on standard error:
//   signprobe: PKCS#11 module <file>: <what>
// Apart from diagnostics.h, which words tokens too, so that the call layer
// can write it without the store's model above it.
#pragma once

#include <string>

namespace platform {

// The module's name is made printable here.
void tell_module_file(const std::string& module_name, const std::string& what);

}  // namespace platform
