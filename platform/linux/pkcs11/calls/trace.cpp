#include "platform/linux/pkcs11/calls/trace.h"

#include <cstdio>
#include <cstring>

#include "platform/linux/pkcs11/names.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/shared/settings.h"

namespace platform::calls::detail {

bool tracing() {
    static const bool on = settings::trace();
    return on;
}

void trace(const std::string& who, const std::string& line) {
    if (tracing()) write_error_line("signprobe: trace: " + who + ": " + line);
}

std::string number(unsigned long value) { return std::to_string(value); }

std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

std::string length_text(CK_ULONG length) {
    if (length == CK_UNAVAILABLE_INFORMATION) return "unavailable";
    return number(length);
}

std::string padded(const unsigned char* field, std::size_t width) {
    std::string text(reinterpret_cast<const char*>(field), width);
    text.erase(text.find_last_not_of(' ') + 1);
    return "\"" + text + "\"";
}

std::string template_text(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool with_values) {
    std::string out;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!out.empty()) out += ", ";
        const CK_ATTRIBUTE& a = attributes[i];
        out += attribute_name(a.type);
        if (!with_values) {
            if (a.pValue == nullptr) {
                out += " size?";
            } else {
                out += " room " + number(a.ulValueLen);
            }
            continue;
        }
        CK_ULONG value = 0;
        bool is_number = a.pValue != nullptr && a.ulValueLen == sizeof value;
        if (is_number) std::memcpy(&value, a.pValue, sizeof value);
        if (a.type == CKA_CLASS && is_number) {
            out += "=" + class_name(value);
        } else if (a.type == CKA_KEY_TYPE && is_number) {
            out += "=" + key_type_name(value);
        } else if (a.type == CKA_CERTIFICATE_TYPE && is_number) {
            out += "=" + certificate_type_name(value);
        } else if (attribute_kind(a.type) == AttributeKind::flag && a.ulValueLen == sizeof(CK_BBOOL) &&
                   a.pValue != nullptr) {
            out += *static_cast<const CK_BBOOL*>(a.pValue) ? "=true" : "=false";
        } else {
            out += " of " + number(a.ulValueLen) + " bytes";
        }
    }
    return out;
}

}  // namespace platform::calls::detail
