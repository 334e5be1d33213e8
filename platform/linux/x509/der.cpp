#include "platform/linux/x509/der.h"

namespace platform::der {
namespace {

constexpr BYTE SEQUENCE = 0x30, VERSION = 0xA0;

// The field of a certificate's tbsCertificate at `place` (0 the serial, 1
// its signature algorithm, 2 the issuer, 3 the validity, 4 the subject, 5
// the public key), the optional version before them skipped; it must be a
// SEQUENCE.
std::string_view tbs_sequence(std::string_view certificate, int place) {
    Element whole, tbs, e;
    if (!element_at(certificate, 0, certificate.size(), whole) || whole.tag != SEQUENCE) return {};
    if (!element_at(certificate, whole.content, whole.end, tbs) || tbs.tag != SEQUENCE) return {};
    std::size_t at = tbs.content;
    if (!element_at(certificate, at, tbs.end, e)) return {};
    if (e.tag == VERSION) at = e.end;
    for (int skipped = 0; skipped < place; ++skipped) {
        if (!element_at(certificate, at, tbs.end, e)) return {};
        at = e.end;
    }
    if (!element_at(certificate, at, tbs.end, e) || e.tag != SEQUENCE) return {};
    return certificate.substr(e.start, e.end - e.start);
}

}  // namespace

std::string_view subject_of(std::string_view certificate) { return tbs_sequence(certificate, 4); }

std::string_view public_key_info_of(std::string_view certificate) { return tbs_sequence(certificate, 5); }

}  // namespace platform::der
