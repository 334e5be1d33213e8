#include "platform/linux/pkcs11/module_line.h"

#include "platform/linux/pkcs11/progress.h"
#include "platform/shared/text/printable.h"

namespace platform {

void tell_module_file(const std::string& module_name, const std::string& what) {
    write_error_line("signprobe: PKCS#11 module " + text::printable_utf8(module_name) + ": " + what);
}

}  // namespace platform
