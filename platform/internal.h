// What the PKCS#11-backed operations share; nothing outside platform/ and
// its tests includes this.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Last error, per thread.
void set_error(DWORD code);
// The Windows code a caller of the real platform would see for a PKCS#11 result.
DWORD error_from_ckr(CK_RV rv);
// Sets the last error from rv and returns FALSE, for one-line failure paths.
BOOL fail_ckr(CK_RV rv);
BOOL fail(DWORD code);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Copies into a caller's buffer of capacity units: cut to capacity - 1 units,
// never between the halves of a surrogate pair, always terminated. Returns
// the units written with the terminator; with no buffer, the units needed.
DWORD copy_wide_cut(const std::u16string& text, WCHAR* buffer, DWORD capacity);
// The friendly display name of a DER certificate: subject common name, else
// e-mail, organisational unit or organisation; empty when there is none or
// the value is not a certificate.
std::string display_name_from_der(const unsigned char* der, std::size_t length);
// RFC 3986 percent-encoding: every byte outside the unreserved set, or every
// byte when all is set (as PKCS#11 tools print ids).
std::string percent_encode(std::string_view bytes, bool all);
// PKCS#11 padded fixed-width text (labels, serials) without its padding.
std::string trim_padded(const unsigned char* text, std::size_t width);

// The key-provider record as the platform lays it out in a caller's buffer:
// the record first, then its two strings.
struct KeyProvSource {
    std::u16string container;
    std::u16string provider;
    DWORD prov_type = 0;
    DWORD key_spec = 0;
};
BOOL layout_key_prov_info(const KeyProvSource& source, void* buffer, DWORD* size);

struct Module {
    CK_FUNCTION_LIST* functions = nullptr;
    std::string file_name;  // base name of the module's file
    bool initialized = false;
};

struct Token {
    Module* module = nullptr;
    CK_SLOT_ID slot = 0;
    std::string label;
    std::string serial;
    std::string model;
    CK_FLAGS flags = 0;
    CK_ULONG min_pin = 0;
    CK_ULONG max_pin = 0;
};

struct KeyFacts {
    bool present = false;
    bool from_private = false;
    CK_KEY_TYPE type = 0;
    bool exchange = false;  // may decrypt or unwrap
};

struct Provider;

struct Certificate {
    CERT_CONTEXT context{};  // what callers see; first, so the handle is this object
    struct Store* store = nullptr;
    std::size_t index = 0;
    Token* token = nullptr;
    std::vector<BYTE> value;
    std::string label;
    std::string id;
    bool has_id = false;
    KeyFacts key;
    bool name_ready = false;
    std::u16string name;
    Provider* cached_provider = nullptr;
};

struct Store {
    bool open = false;
    CK_FUNCTION_LIST** p11kit_modules = nullptr;  // from p11-kit's configuration
    CK_FUNCTION_LIST* single_module = nullptr;    // SIGNPROBE_MODULE
    std::vector<std::unique_ptr<Module>> modules;
    std::vector<std::unique_ptr<Token>> tokens;
    std::vector<std::unique_ptr<Certificate>> certificates;
};

Certificate* certificate_from(PCCERT_CONTEXT context);
const std::u16string& certificate_name(Certificate& certificate);
KeyProvSource key_prov_source(const Certificate& certificate);

}  // namespace platform
