#include "platform/linux/pkcs11/module_line.h"

#include "platform/shared/text/printable.h"
#include "platform/shared/error_output.h"

namespace platform {

void tell_module_file(const std::string& module_name, const std::string& what) {
    error_output::message("PKCS#11 module " + text::printable_utf8(module_name) + ": " + what);
}

}  // namespace platform
