// PKCS#11's names for its numbers, in one table read both ways: return
// values, attributes (with the kind of their value), mechanisms, object
// classes, certificate types, key types and user types, for the trace, the
// lines on standard error, the attribute reader and the tests. It needs no
// other part of the platform, so the tests and the fault module link it alone.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "CKR_PIN_INCORRECT", or "CKR 0x1234" for a value without a name here.
std::string rv_name(CK_RV rv);
// What the answer means, in words: "Internal error".
std::string rv_description(CK_RV rv);
// "CKR_PIN_INCORRECT", or null for a value without a name here.
const char* known_rv_name(CK_RV rv);
// The return value of this name ("CKR_PIN_INCORRECT"), if it is one here.
std::optional<CK_RV> rv_named(std::string_view name);
// "CKA_VALUE", or "attribute 0x1234".
std::string attribute_name(CK_ATTRIBUTE_TYPE type);
// The attribute of this name ("CKA_VALUE"), if it is one here.
std::optional<CK_ATTRIBUTE_TYPE> attribute_named(std::string_view name);

// What an attribute's value is: a CK_BBOOL, a CK_ULONG, or bytes of any
// length (every attribute this table does not know).
enum class AttributeKind { bytes, number, flag };
AttributeKind attribute_kind(CK_ATTRIBUTE_TYPE type);
// "CKM_SHA1_RSA_PKCS", or "mechanism 0x1234".
std::string mechanism_name(CK_MECHANISM_TYPE type);
// "CKO_CERTIFICATE", or "class 0x1234".
std::string class_name(CK_OBJECT_CLASS object_class);
// "CKK_RSA", or "key type 0x1234".
std::string key_type_name(CK_KEY_TYPE type);
// "CKC_X_509", or "certificate type 0x1234".
std::string certificate_type_name(CK_CERTIFICATE_TYPE type);
// "CKU_USER", or "user 0x1234".
std::string user_type_name(CK_USER_TYPE type);
// The token flags set, each by its name without CKF_ and in lower case
// ("login_required"), in the order of their bits, then each bit without a
// name by its value ("0x1000000").
std::vector<std::string> token_flag_names(CK_FLAGS flags);

}  // namespace platform
