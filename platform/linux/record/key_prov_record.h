// The key-provider record (CERT_KEY_PROV_INFO_PROP_ID): what it says of a
// certificate's key, and how it is laid out in a caller's buffer.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform {

struct Certificate;
struct KeyFacts;

// The record's contents before layout.
struct KeyProvSource {
    std::u16string container;
    std::u16string provider;
    DWORD prov_type = 0;
    DWORD key_spec = 0;
};

// AT_KEYEXCHANGE for a key that may decrypt or unwrap (an EC key: derive),
// else AT_SIGNATURE.
DWORD key_spec_of(const KeyFacts& key);
// The record for a certificate whose key is present.
KeyProvSource key_prov_source(const Certificate& certificate);
// Lays out the record first, then its two strings, in the caller's buffer;
// with no buffer, or one too small, gives the size needed. ERROR_SUCCESS,
// else the code the operation fails with.
DWORD layout_key_prov_info(const KeyProvSource& source, void* buffer, DWORD* size);

}  // namespace platform
