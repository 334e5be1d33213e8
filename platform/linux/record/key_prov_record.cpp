/*
 * Describes a certificate's key as a key-provider record and packs it into one flat buffer owned
 * by the caller. key_prov_source gathers the strings and numbers from the certificate and its
 * token. layout_key_prov_info then measures them, and copies only when everything fits.
 */
#include "platform/linux/record/key_prov_record.h"

#include <cstdint>
#include <cstring>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/uri.h"
#include "platform/shared/text/printable.h"
#include "platform/shared/text/unicode.h"

namespace platform {

DWORD key_spec_of(const KeyFacts& key) { return key.exchange ? AT_KEYEXCHANGE : AT_SIGNATURE; }

KeyProvSource key_prov_source(const Certificate& certificate) {
    const Token& token = *certificate.token;
    KeyProvSource source;
    // The URI is percent-encoded; the provider name holds the token's own
    // text, which must not reach the terminal raw.
    source.container = text::utf8_to_utf16(container_uri(token, certificate.id));
    std::string provider = (token.model.empty() ? std::string("PKCS#11 token") : token.model) + " \"" + token.label +
                           "\" (" + token.module->file_name + ")";
    source.provider = text::printable(text::utf8_to_utf16(provider));
    source.prov_type = certificate.key.type == CKK_RSA ? PROV_RSA_FULL : 0;
    source.key_spec = key_spec_of(certificate.key);
    return source;
}

DWORD layout_key_prov_info(const KeyProvSource& source, void* buffer, DWORD* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    // Sizes are in bytes and count the terminating zero: a 10-unit container name takes (10 + 1) *
    // 2 = 22.
    std::size_t container_bytes = (source.container.size() + 1) * sizeof(WCHAR);
    std::size_t provider_bytes = (source.provider.size() + 1) * sizeof(WCHAR);
    std::size_t needed = sizeof(CRYPT_KEY_PROV_INFO) + container_bytes + provider_bytes;
    // Must come before the casts to DWORD, which would silently truncate a larger size.
    if (needed > UINT32_MAX) return NTE_NO_MEMORY;
    if (buffer == nullptr) {
        *size = static_cast<DWORD>(needed);
        return ERROR_SUCCESS;
    }
    // A short buffer is left untouched; only the size is updated.
    if (*size < needed) {
        *size = static_cast<DWORD>(needed);
        return ERROR_MORE_DATA;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    auto* container = bytes + sizeof(CRYPT_KEY_PROV_INFO);
    auto* provider = container + container_bytes;
    std::memcpy(container, source.container.c_str(), container_bytes);
    std::memcpy(provider, source.provider.c_str(), provider_bytes);
    // Built locally and copied in, so the buffer needs no particular alignment. Both string
    // pointers lead into that same buffer, so a byte copy of it elsewhere still refers to the
    // original.
    CRYPT_KEY_PROV_INFO record{};
    record.pwszContainerName = reinterpret_cast<LPWSTR>(container);
    record.pwszProvName = reinterpret_cast<LPWSTR>(provider);
    record.dwProvType = source.prov_type;
    record.dwFlags = 0;
    record.cProvParam = 0;
    record.rgProvParam = nullptr;
    record.dwKeySpec = source.key_spec;
    std::memcpy(bytes, &record, sizeof record);
    *size = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
}

}  // namespace platform
