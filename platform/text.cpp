/*
 * Turns names and key data into the forms the platform layer hands out: UTF-16 text, a
 * certificate's display name, percent-encoded bytes, unpadded fields and a key-provider record.
 * The functions share no state. Those that return strings give an empty one when there is nothing
 * to tell, while the record's layout reports failure through fail. OpenSSL objects are freed
 * within the function that obtained them, after their text is copied out.
 */
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/internal.h"

namespace platform {

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char lead = *p;
        std::uint32_t cp = 0;
        int extra = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++p;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Keeps the lead's payload bits and the least value its length may encode. C0 and C1
            // are left out of the ranges, as they could only start over-long forms.
            cp = lead & 0x1Fu, extra = 1, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0Fu, extra = 2, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07u, extra = 3, min = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        int taken = 0;
        while (taken < extra && p + 1 + taken < end && (p[1 + taken] & 0xC0) == 0x80) {
            cp = (cp << 6) | (p[1 + taken] & 0x3Fu);
            ++taken;
        }
        // A cut or over-long sequence, a surrogate or a value past U+10FFFF is
        // one replacement for what was consumed.
        if (taken < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Moves past the lead and the continuation bytes accepted, at least one byte, so the
            // loop always advances.
            p += 1 + taken;
            continue;
        }
        p += 1 + extra;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

DWORD copy_wide_cut(const std::u16string& text, WCHAR* buffer, DWORD capacity) {
    // Without room for even a terminator nothing is written, and the answer is the full size in
    // units, not bytes.
    if (buffer == nullptr || capacity == 0) return static_cast<DWORD>(text.size() + 1);
    std::size_t units = text.size();
    if (units > capacity - 1) {
        units = capacity - 1;
        // Never leave the first half of a pair without its second.
        if (units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
    }
    std::memcpy(buffer, text.data(), units * sizeof(WCHAR));
    buffer[units] = 0;
    return static_cast<DWORD>(units + 1);
}

namespace {

// The subject's first entry of this type as UTF-8, whatever string type the certificate stores it
// in. Empty when the entry is absent or cannot be converted.
std::string name_entry(X509_NAME* name, int nid) {
    // Starting at -1 searches from the first entry; a negative answer means none was found.
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    // Built by length, so a zero byte inside the value does not cut it. The converted copy belongs
    // to this function and is freed next.
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return out;
}

std::string alt_name_email(X509* certificate) {
    // The decoded list is a new object, to be freed here; null covers a missing extension as well
    // as one that does not decode.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return {};
    std::string out;
    // Stops at the first non-empty mail address; other kinds of name are passed over.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
        GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type == GEN_EMAIL) {
            const ASN1_IA5STRING* mail = entry->d.rfc822Name;
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                       static_cast<std::size_t>(ASN1_STRING_length(mail)));
        }
    }
    // Frees the entries too, which is why the address was copied into out first.
    GENERAL_NAMES_free(names);
    return out;
}

}  // namespace

std::string display_name_from_der(const unsigned char* der, std::size_t length) {
    // The length is passed on as a long, which has 32 bits on some platforms, so larger values are
    // refused before the cast.
    if (der == nullptr || length == 0 || length > static_cast<std::size_t>(INT32_MAX)) return {};
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der;
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (certificate == nullptr) return {};
    // Points into the certificate and is not freed by itself; the certificate must outlive every
    // lookup below.
    X509_NAME* subject = X509_get_subject_name(certificate);
    std::string name = name_entry(subject, NID_commonName);
    // Each fallback runs only while the name is still empty, so an entry that is present but empty
    // counts as missing.
    if (name.empty()) name = name_entry(subject, NID_pkcs9_emailAddress);
    if (name.empty()) name = alt_name_email(certificate);
    if (name.empty()) name = name_entry(subject, NID_organizationalUnitName);
    if (name.empty()) name = name_entry(subject, NID_organizationName);
    X509_free(certificate);
    return name;
}

// Writes bytes outside the unreserved set as % and two upper-case hex digits; with all set, every
// byte is written so. "A-é" in UTF-8 gives "A-%C3%A9", or "%41%2D%C3%A9" with all.
std::string percent_encode(std::string_view bytes, bool all) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        // A plain char may be negative, and its shifted value would then index outside hex.
        auto b = static_cast<unsigned char>(c);
        bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~';
        if (unreserved && !all) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0F]);
        }
    }
    return out;
}

// Reads a fixed-width field that need not be terminated. Only the tail is trimmed, spaces and
// zeros in any mix: "AB C" padded to 8 gives "AB C", and a field of padding alone gives an empty
// string.
std::string trim_padded(const unsigned char* text, std::size_t width) {
    std::size_t length = width;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) --length;
    return std::string(reinterpret_cast<const char*>(text), length);
}

// Lays out the record, the container name and the provider name in one block, following the usual
// size query: a null buffer asks for the size, a short one fails but still learns it.
BOOL layout_key_prov_info(const KeyProvSource& source, void* buffer, DWORD* size) {
    if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Counts the terminator: a four-character name takes (4 + 1) * 2 = 10 bytes.
    std::size_t container_bytes = (source.container.size() + 1) * sizeof(WCHAR);
    std::size_t provider_bytes = (source.provider.size() + 1) * sizeof(WCHAR);
    std::size_t needed = sizeof(CRYPT_KEY_PROV_INFO) + container_bytes + provider_bytes;
    // Checked before needed is narrowed to a DWORD, which would otherwise drop its high bits.
    if (needed > UINT32_MAX) return fail(NTE_NO_MEMORY);
    if (buffer == nullptr) {
        *size = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (*size < needed) {
        *size = static_cast<DWORD>(needed);
        return fail(ERROR_MORE_DATA);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    auto* container = bytes + sizeof(CRYPT_KEY_PROV_INFO);
    auto* provider = container + container_bytes;
    std::memcpy(container, source.container.c_str(), container_bytes);
    std::memcpy(provider, source.provider.c_str(), provider_bytes);
    CRYPT_KEY_PROV_INFO record{};
    // Both pointers lead into the caller's buffer, so the record is valid only while that buffer
    // stays in place; a byte copy elsewhere would still point here.
    record.pwszContainerName = reinterpret_cast<LPWSTR>(container);
    record.pwszProvName = reinterpret_cast<LPWSTR>(provider);
    record.dwProvType = source.prov_type;
    record.dwFlags = 0;
    record.cProvParam = 0;
    record.rgProvParam = nullptr;
    record.dwKeySpec = source.key_spec;
    // Built apart and copied as bytes, so this write asks no alignment of the buffer.
    std::memcpy(bytes, &record, sizeof record);
    *size = static_cast<DWORD>(needed);
    return TRUE;
}

}  // namespace platform
