// Certificate bytes from a token, as far as the listing shows them: the
// display name, converted to UTF-16 and cut into the 100-unit buffer the
// listing passes to CertGetNameStringW.

#include <cstddef>
#include <cstdint>
#include <string>

#include "checks.h"
#include "cut_check.h"
#include "platform/shared/text/unicode.h"
#include "platform/linux/x509/name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = platform::display_name_from_der(data, size);
    const std::u16string wide = text::utf8_to_utf16(name);
    FUZZ_CHECK(fuzz::valid_utf16(wide));
    FUZZ_CHECK(name.empty() == wide.empty());
    fuzz::check_cut(wide, 100);
    return 0;
}
