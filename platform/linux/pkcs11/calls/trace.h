// The call layer's trace: with SIGNPROBE_TRACE=1, one line on standard
// error a call. Its text is built only when tracing: the parts ask
// tracing() before they build a line.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string>

namespace platform::calls::detail {

bool tracing();
// Writes "signprobe: trace: <who>: <line>" when tracing.
void trace(const std::string& who, const std::string& line);

std::string number(unsigned long value);
std::string hex(unsigned long value);
// A length, or "unavailable".
std::string length_text(CK_ULONG length);
// A blank-padded field of the module's, quoted, without its padding.
std::string padded(const unsigned char* field, std::size_t width);
// A template's types, with the values a search matches by where they are
// numbers that have names (`with_values`), or with the room of each.
std::string template_text(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool with_values);

}  // namespace platform::calls::detail
