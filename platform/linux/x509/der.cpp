#include "platform/linux/x509/der.h"

namespace platform::der {

std::string_view subject_of(std::string_view certificate) {
    constexpr BYTE SEQUENCE = 0x30, VERSION = 0xA0;
    Element whole, tbs, e;
    if (!element_at(certificate, 0, certificate.size(), whole) || whole.tag != SEQUENCE) return {};
    if (!element_at(certificate, whole.content, whole.end, tbs) || tbs.tag != SEQUENCE) return {};
    std::size_t at = tbs.content;
    if (!element_at(certificate, at, tbs.end, e)) return {};
    if (e.tag == VERSION) at = e.end;
    for (int skipped = 0; skipped < 4; ++skipped) {
        if (!element_at(certificate, at, tbs.end, e)) return {};
        at = e.end;
    }
    if (!element_at(certificate, at, tbs.end, e) || e.tag != SEQUENCE) return {};
    return certificate.substr(e.start, e.end - e.start);
}

}  // namespace platform::der
