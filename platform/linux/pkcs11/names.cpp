#include "platform/linux/pkcs11/names.h"

#include <p11-kit/p11-kit.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {
namespace {

template <typename T>
using Names = std::pair<T, const char*>;

#define NAMED(x) \
    { x, #x }

constexpr Names<CK_RV> RETURN_VALUES[] = {
    NAMED(CKR_OK),
    NAMED(CKR_CANCEL),
    NAMED(CKR_HOST_MEMORY),
    NAMED(CKR_SLOT_ID_INVALID),
    NAMED(CKR_GENERAL_ERROR),
    NAMED(CKR_FUNCTION_FAILED),
    NAMED(CKR_ARGUMENTS_BAD),
    NAMED(CKR_NO_EVENT),
    NAMED(CKR_NEED_TO_CREATE_THREADS),
    NAMED(CKR_CANT_LOCK),
    NAMED(CKR_ATTRIBUTE_READ_ONLY),
    NAMED(CKR_ATTRIBUTE_SENSITIVE),
    NAMED(CKR_ATTRIBUTE_TYPE_INVALID),
    NAMED(CKR_ATTRIBUTE_VALUE_INVALID),
    NAMED(CKR_ACTION_PROHIBITED),
    NAMED(CKR_DATA_INVALID),
    NAMED(CKR_DATA_LEN_RANGE),
    NAMED(CKR_DEVICE_ERROR),
    NAMED(CKR_DEVICE_MEMORY),
    NAMED(CKR_DEVICE_REMOVED),
    NAMED(CKR_ENCRYPTED_DATA_INVALID),
    NAMED(CKR_ENCRYPTED_DATA_LEN_RANGE),
    NAMED(CKR_FUNCTION_CANCELED),
    NAMED(CKR_FUNCTION_NOT_PARALLEL),
    NAMED(CKR_FUNCTION_NOT_SUPPORTED),
    NAMED(CKR_KEY_HANDLE_INVALID),
    NAMED(CKR_KEY_SIZE_RANGE),
    NAMED(CKR_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_KEY_NOT_NEEDED),
    NAMED(CKR_KEY_CHANGED),
    NAMED(CKR_KEY_NEEDED),
    NAMED(CKR_KEY_INDIGESTIBLE),
    NAMED(CKR_KEY_FUNCTION_NOT_PERMITTED),
    NAMED(CKR_KEY_NOT_WRAPPABLE),
    NAMED(CKR_KEY_UNEXTRACTABLE),
    NAMED(CKR_MECHANISM_INVALID),
    NAMED(CKR_MECHANISM_PARAM_INVALID),
    NAMED(CKR_OBJECT_HANDLE_INVALID),
    NAMED(CKR_OPERATION_ACTIVE),
    NAMED(CKR_OPERATION_NOT_INITIALIZED),
    NAMED(CKR_PIN_INCORRECT),
    NAMED(CKR_PIN_INVALID),
    NAMED(CKR_PIN_LEN_RANGE),
    NAMED(CKR_PIN_EXPIRED),
    NAMED(CKR_PIN_LOCKED),
    NAMED(CKR_SESSION_CLOSED),
    NAMED(CKR_SESSION_COUNT),
    NAMED(CKR_SESSION_HANDLE_INVALID),
    NAMED(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    NAMED(CKR_SESSION_READ_ONLY),
    NAMED(CKR_SESSION_EXISTS),
    NAMED(CKR_SESSION_READ_ONLY_EXISTS),
    NAMED(CKR_SESSION_READ_WRITE_SO_EXISTS),
    NAMED(CKR_SIGNATURE_INVALID),
    NAMED(CKR_SIGNATURE_LEN_RANGE),
    NAMED(CKR_TEMPLATE_INCOMPLETE),
    NAMED(CKR_TEMPLATE_INCONSISTENT),
    NAMED(CKR_TOKEN_NOT_PRESENT),
    NAMED(CKR_TOKEN_NOT_RECOGNIZED),
    NAMED(CKR_TOKEN_WRITE_PROTECTED),
    NAMED(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    NAMED(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    NAMED(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_USER_ALREADY_LOGGED_IN),
    NAMED(CKR_USER_NOT_LOGGED_IN),
    NAMED(CKR_USER_PIN_NOT_INITIALIZED),
    NAMED(CKR_USER_TYPE_INVALID),
    NAMED(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    NAMED(CKR_USER_TOO_MANY_TYPES),
    NAMED(CKR_WRAPPED_KEY_INVALID),
    NAMED(CKR_WRAPPED_KEY_LEN_RANGE),
    NAMED(CKR_WRAPPING_KEY_HANDLE_INVALID),
    NAMED(CKR_WRAPPING_KEY_SIZE_RANGE),
    NAMED(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_RANDOM_SEED_NOT_SUPPORTED),
    NAMED(CKR_RANDOM_NO_RNG),
    NAMED(CKR_DOMAIN_PARAMS_INVALID),
    NAMED(CKR_CURVE_NOT_SUPPORTED),
    NAMED(CKR_BUFFER_TOO_SMALL),
    NAMED(CKR_SAVED_STATE_INVALID),
    NAMED(CKR_INFORMATION_SENSITIVE),
    NAMED(CKR_STATE_UNSAVEABLE),
    NAMED(CKR_CRYPTOKI_NOT_INITIALIZED),
    NAMED(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    NAMED(CKR_MUTEX_BAD),
    NAMED(CKR_MUTEX_NOT_LOCKED),
    NAMED(CKR_FUNCTION_REJECTED),
};

// Each attribute with its kind, as PKCS#11 defines its value: the trace
// and the attribute reader both take the kind from here.
struct AttributeRow {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    AttributeKind kind;
};

constexpr AttributeRow ATTRIBUTES[] = {
    {CKA_CLASS, "CKA_CLASS", AttributeKind::number},
    {CKA_TOKEN, "CKA_TOKEN", AttributeKind::flag},
    {CKA_PRIVATE, "CKA_PRIVATE", AttributeKind::flag},
    {CKA_LABEL, "CKA_LABEL", AttributeKind::bytes},
    {CKA_APPLICATION, "CKA_APPLICATION", AttributeKind::bytes},
    {CKA_VALUE, "CKA_VALUE", AttributeKind::bytes},
    {CKA_OBJECT_ID, "CKA_OBJECT_ID", AttributeKind::bytes},
    {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE", AttributeKind::number},
    {CKA_ISSUER, "CKA_ISSUER", AttributeKind::bytes},
    {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER", AttributeKind::bytes},
    {CKA_TRUSTED, "CKA_TRUSTED", AttributeKind::flag},
    {CKA_CERTIFICATE_CATEGORY, "CKA_CERTIFICATE_CATEGORY", AttributeKind::number},
    {CKA_KEY_TYPE, "CKA_KEY_TYPE", AttributeKind::number},
    {CKA_SUBJECT, "CKA_SUBJECT", AttributeKind::bytes},
    {CKA_ID, "CKA_ID", AttributeKind::bytes},
    {CKA_SENSITIVE, "CKA_SENSITIVE", AttributeKind::flag},
    {CKA_ENCRYPT, "CKA_ENCRYPT", AttributeKind::flag},
    {CKA_DECRYPT, "CKA_DECRYPT", AttributeKind::flag},
    {CKA_WRAP, "CKA_WRAP", AttributeKind::flag},
    {CKA_UNWRAP, "CKA_UNWRAP", AttributeKind::flag},
    {CKA_SIGN, "CKA_SIGN", AttributeKind::flag},
    {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER", AttributeKind::flag},
    {CKA_VERIFY, "CKA_VERIFY", AttributeKind::flag},
    {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER", AttributeKind::flag},
    {CKA_DERIVE, "CKA_DERIVE", AttributeKind::flag},
    {CKA_START_DATE, "CKA_START_DATE", AttributeKind::bytes},
    {CKA_END_DATE, "CKA_END_DATE", AttributeKind::bytes},
    {CKA_MODULUS, "CKA_MODULUS", AttributeKind::bytes},
    {CKA_MODULUS_BITS, "CKA_MODULUS_BITS", AttributeKind::number},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT", AttributeKind::bytes},
    {CKA_PRIVATE_EXPONENT, "CKA_PRIVATE_EXPONENT", AttributeKind::bytes},
    {CKA_EXTRACTABLE, "CKA_EXTRACTABLE", AttributeKind::flag},
    {CKA_LOCAL, "CKA_LOCAL", AttributeKind::flag},
    {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE", AttributeKind::flag},
    {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE", AttributeKind::flag},
    {CKA_MODIFIABLE, "CKA_MODIFIABLE", AttributeKind::flag},
    {CKA_EC_PARAMS, "CKA_EC_PARAMS", AttributeKind::bytes},
    {CKA_EC_POINT, "CKA_EC_POINT", AttributeKind::bytes},
    {CKA_ALWAYS_AUTHENTICATE, "CKA_ALWAYS_AUTHENTICATE", AttributeKind::flag},
    {CKA_WRAP_WITH_TRUSTED, "CKA_WRAP_WITH_TRUSTED", AttributeKind::flag},
};

constexpr Names<CK_MECHANISM_TYPE> MECHANISMS[] = {
    NAMED(CKM_RSA_PKCS),     NAMED(CKM_RSA_X_509),         NAMED(CKM_SHA1_RSA_PKCS), NAMED(CKM_SHA256_RSA_PKCS),
    NAMED(CKM_RSA_PKCS_PSS), NAMED(CKM_SHA1_RSA_PKCS_PSS), NAMED(CKM_SHA_1),         NAMED(CKM_SHA256),
    NAMED(CKM_ECDSA),        NAMED(CKM_ECDSA_SHA1),        NAMED(CKM_EDDSA),
};

constexpr Names<CK_OBJECT_CLASS> CLASSES[] = {
    NAMED(CKO_DATA),       NAMED(CKO_CERTIFICATE), NAMED(CKO_PUBLIC_KEY),        NAMED(CKO_PRIVATE_KEY),
    NAMED(CKO_SECRET_KEY), NAMED(CKO_HW_FEATURE),  NAMED(CKO_DOMAIN_PARAMETERS), NAMED(CKO_MECHANISM),
};

constexpr Names<CK_KEY_TYPE> KEY_TYPES[] = {
    NAMED(CKK_RSA), NAMED(CKK_DSA),        NAMED(CKK_DH), NAMED(CKK_EC), NAMED(CKK_GENERIC_SECRET),
    NAMED(CKK_AES), NAMED(CKK_EC_EDWARDS),
};

constexpr Names<CK_CERTIFICATE_TYPE> CERTIFICATE_TYPES[] = {NAMED(CKC_X_509), NAMED(CKC_X_509_ATTR_CERT),
                                                            NAMED(CKC_WTLS)};

constexpr Names<CK_USER_TYPE> USER_TYPES[] = {NAMED(CKU_SO), NAMED(CKU_USER), NAMED(CKU_CONTEXT_SPECIFIC)};

#undef NAMED

template <typename T, std::size_t N>
const char* known_name(const Names<T> (&table)[N], T value) {
    for (const auto& [number, name] : table) {
        if (number == value) return name;
    }
    return nullptr;
}

const AttributeRow* attribute_row(CK_ATTRIBUTE_TYPE type) {
    for (const auto& row : ATTRIBUTES) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

std::string unnamed(const char* kind, unsigned long value) {
    char text[48];
    std::snprintf(text, sizeof text, "%s 0x%lX", kind, value);
    return text;
}

template <typename T, std::size_t N>
std::string name_in(const Names<T> (&table)[N], T value, const char* kind) {
    const char* name = known_name(table, value);
    return name != nullptr ? name : unnamed(kind, static_cast<unsigned long>(value));
}

}  // namespace

std::string rv_name(CK_RV rv) { return name_in(RETURN_VALUES, rv, "CKR"); }

std::string rv_description(CK_RV rv) { return p11_kit_strerror(rv); }

std::string attribute_name(CK_ATTRIBUTE_TYPE type) {
    const AttributeRow* row = attribute_row(type);
    return row != nullptr ? row->name : unnamed("attribute", type);
}

AttributeKind attribute_kind(CK_ATTRIBUTE_TYPE type) {
    const AttributeRow* row = attribute_row(type);
    return row != nullptr ? row->kind : AttributeKind::bytes;
}

const char* known_rv_name(CK_RV rv) { return known_name(RETURN_VALUES, rv); }

std::optional<CK_RV> rv_named(std::string_view name) {
    for (const auto& [number, text] : RETURN_VALUES) {
        if (name == text) return number;
    }
    return std::nullopt;
}

std::optional<CK_ATTRIBUTE_TYPE> attribute_named(std::string_view name) {
    for (const auto& row : ATTRIBUTES) {
        if (name == row.name) return row.type;
    }
    return std::nullopt;
}

std::string mechanism_name(CK_MECHANISM_TYPE type) { return name_in(MECHANISMS, type, "mechanism"); }

std::string class_name(CK_OBJECT_CLASS object_class) { return name_in(CLASSES, object_class, "class"); }

std::string key_type_name(CK_KEY_TYPE type) { return name_in(KEY_TYPES, type, "key type"); }

std::string certificate_type_name(CK_CERTIFICATE_TYPE type) {
    return name_in(CERTIFICATE_TYPES, type, "certificate type");
}

std::string user_type_name(CK_USER_TYPE type) { return name_in(USER_TYPES, type, "user"); }

std::vector<std::string> token_flag_names(CK_FLAGS flags) {
    static const std::pair<CK_FLAGS, const char*> FLAGS[] = {
        {CKF_RNG, "rng"},
        {CKF_WRITE_PROTECTED, "write_protected"},
        {CKF_LOGIN_REQUIRED, "login_required"},
        {CKF_USER_PIN_INITIALIZED, "user_pin_initialized"},
        {CKF_RESTORE_KEY_NOT_NEEDED, "restore_key_not_needed"},
        {CKF_CLOCK_ON_TOKEN, "clock_on_token"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, "protected_authentication_path"},
        {CKF_DUAL_CRYPTO_OPERATIONS, "dual_crypto_operations"},
        {CKF_TOKEN_INITIALIZED, "token_initialized"},
        {CKF_SECONDARY_AUTHENTICATION, "secondary_authentication"},
        {CKF_USER_PIN_COUNT_LOW, "user_pin_count_low"},
        {CKF_USER_PIN_FINAL_TRY, "user_pin_final_try"},
        {CKF_USER_PIN_LOCKED, "user_pin_locked"},
        {CKF_USER_PIN_TO_BE_CHANGED, "user_pin_to_be_changed"},
        {CKF_SO_PIN_COUNT_LOW, "so_pin_count_low"},
        {CKF_SO_PIN_FINAL_TRY, "so_pin_final_try"},
        {CKF_SO_PIN_LOCKED, "so_pin_locked"},
        {CKF_SO_PIN_TO_BE_CHANGED, "so_pin_to_be_changed"},
    };
    std::vector<std::string> names;
    CK_FLAGS named = 0;
    for (const auto& [flag, name] : FLAGS) {
        named |= flag;
        if (flags & flag) names.emplace_back(name);
    }
    // A module's bits beyond those PKCS#11 names, by their value.
    for (unsigned bit = 0; bit < sizeof(CK_FLAGS) * 8; ++bit) {
        CK_FLAGS flag = CK_FLAGS{1} << bit;
        if ((flags & flag) && !(named & flag)) {
            char text[32];
            std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(flag));
            names.emplace_back(text);
        }
    }
    return names;
}

}  // namespace platform
