#include "platform/linux/pkcs11/uri.h"

#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/pkcs11/model.h"
#include "platform/linux/pkcs11/progress.h"
#include "platform/linux/pkcs11/token_text.h"
#include "platform/shared/settings.h"

namespace platform {
namespace {

constexpr std::string_view SCHEME = "pkcs11:";

// What p11-kit writes for the parts of the URI of that type, without the
// scheme; empty when there is nothing of that type.
std::string formatted(P11KitUri* uri, P11KitUriType type) {
    char* text = nullptr;
    std::string out;
    if (p11_kit_uri_format(uri, type, &text) == P11_KIT_URI_OK && text != nullptr) out = text;
    std::free(text);
    return out.size() > SCHEME.size() ? out.substr(SCHEME.size()) : std::string();
}

// Token text back into its fixed-width field, padded with spaces.
void fill_padded(unsigned char* field, std::size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// One token attribute as p11-kit encodes it, "name=value"; p11-kit leaves
// out an empty one, the record keeps it.
enum class TokenField { label, serial };
std::string token_attribute(TokenField field, const std::string& value) {
    const char* name = field == TokenField::label ? "token" : "serial";
    UriOwner uri(p11_kit_uri_new());
    if (uri == nullptr) return std::string(name) + "=";
    CK_TOKEN_INFO* info = p11_kit_uri_get_token_info(uri.get());
    if (field == TokenField::label) {
        fill_padded(info->label, sizeof info->label, value);
    } else {
        fill_padded(info->serialNumber, sizeof info->serialNumber, value);
    }
    std::string out = formatted(uri.get(), P11_KIT_URI_FOR_TOKEN);
    return out.empty() ? std::string(name) + "=" : out;
}

// The widths of the fixed text fields a path attribute is matched against:
// a longer value can match nothing, which p11-kit takes for an attribute it
// does not know.
struct TextField {
    std::string_view attribute;
    std::size_t width;
    const char* field;
};
constexpr TextField TEXT_FIELDS[] = {
    {"token", 32, "a token's label"},
    {"manufacturer", 32, "a token's manufacturer"},
    {"serial", 16, "a token's serial number"},
    {"model", 16, "a token's model"},
    {"library-manufacturer", 32, "a library's manufacturer"},
    {"library-description", 32, "a library's description"},
    {"slot-manufacturer", 32, "a slot's manufacturer"},
    {"slot-description", 64, "a slot's description"},
};

// A value's length once decoded: each %XX is one byte.
std::size_t decoded_length(std::string_view value) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < value.size(); ++i, ++length) {
        if (value[i] == '%') i += 2;
    }
    return length;
}

// What p11-kit's parse lets pass in the path (before any '?'): an
// attribute given twice, which RFC 7512 does not allow and p11-kit takes
// the last of (`repeated`), and a text value longer than its field. Empty
// when neither; the URI's syntax is left to p11-kit.
std::string path_problem(std::string_view uri, bool& repeated) {
    if (uri.substr(0, SCHEME.size()) != SCHEME) return {};
    std::string_view path = uri.substr(SCHEME.size());
    path = path.substr(0, path.find('?'));
    std::vector<std::string_view> seen;
    while (!path.empty()) {
        std::size_t end = path.find(';');
        std::string_view attribute = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        std::size_t equals = attribute.find('=');
        std::string_view name = attribute.substr(0, equals);
        if (equals == std::string_view::npos || name.empty()) continue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            repeated = true;
            return "the attribute " + std::string(name) + " is given twice";
        }
        seen.push_back(name);
        std::size_t length = decoded_length(attribute.substr(equals + 1));
        for (const TextField& field : TEXT_FIELDS) {
            if (field.attribute != name || length <= field.width) continue;
            return "the value of " + std::string(name) + " is too long: " + std::to_string(length) + " bytes, and " +
                   field.field + " has at most " + std::to_string(field.width);
        }
    }
    return {};
}

}  // namespace

std::string container_uri(const Token& token, std::string_view id) {
    // p11-kit writes a token's attributes serial first; the record keeps the
    // order it has always shown (token, serial, then the key's id and type),
    // so each part is formatted on its own, each with p11-kit's encoding.
    std::string label = token_attribute(TokenField::label, token.label);
    std::string serial = token_attribute(TokenField::serial, token.serial);
    std::string key;
    if (UriOwner uri{p11_kit_uri_new()}) {
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE attributes[] = {{CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
                                     {CKA_CLASS, &key_class, sizeof key_class}};
        p11_kit_uri_set_attributes(uri.get(), attributes, 2);
        key = formatted(uri.get(), P11_KIT_URI_FOR_OBJECT);
    }
    return std::string(SCHEME) + label + ";" + serial + ";" + key;
}

std::string choosing_uri(const CK_TOKEN_INFO& info) {
    return std::string(SCHEME) + token_attribute(TokenField::label, padded_text(info.label, sizeof info.label)) + ";" +
           token_attribute(TokenField::serial, padded_text(info.serialNumber, sizeof info.serialNumber));
}

bool TokenChoice::load() {
    std::optional<std::string> setting = settings::token_choice();
    if (!setting) return true;
    const char* value = setting->c_str();
    // The value is not repeated in these lines: a URI may carry a PIN.
    auto refuse = [this](const std::string& why) {
        problem_ = why;
        write_error_line("signprobe: " + why);
        return false;
    };
    UriOwner uri(p11_kit_uri_new());
    if (uri == nullptr) return refuse("SIGNPROBE_TOKEN cannot be read: out of memory");
    int parsed = p11_kit_uri_parse(value, P11_KIT_URI_FOR_ANY, uri.get());
    std::string wrong;
    bool repeated = false;
    std::string problem = parsed == P11_KIT_URI_OK ? path_problem(*setting, repeated) : std::string();
    if (parsed != P11_KIT_URI_OK) {
        wrong = p11_kit_uri_message(parsed);
    } else if (repeated) {
        wrong = problem;
    } else if (!problem.empty()) {
        return refuse("SIGNPROBE_TOKEN can choose nothing: " + problem);
    } else if (p11_kit_uri_any_unrecognized(uri.get())) {
        wrong = "unknown attribute";
    }
    if (!wrong.empty()) return refuse("SIGNPROBE_TOKEN is not a PKCS#11 URI: " + wrong);
    // Slot and library attributes, and query attributes (a PIN, a module),
    // would be left unmatched, so the URI would seem to choose what it does
    // not; object attributes choose the certificates (matches_certificate).
    if (!formatted(uri.get(), P11_KIT_URI_FOR_SLOT).empty() ||
        !formatted(uri.get(), P11_KIT_URI_FOR_MODULE_WITH_VERSION).empty()) {
        return refuse(
            "SIGNPROBE_TOKEN chooses a token by its token, manufacturer, serial and model attributes and a "
            "certificate by id, object and type only");
    }
    uri_ = std::move(uri);
    text_ = value;
    return true;
}

std::string TokenChoice::written() const {
    if (uri_ == nullptr) return {};
    return std::string(SCHEME) + formatted(uri_.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN);
}

std::string TokenChoice::escaped() const {
    std::string given = text_.substr(0, text_.find('?'));
    std::string out;
    bool changed = false;
    for (unsigned char c : given) {
        // RFC 3986's unreserved characters and the delimiters a PKCS#11 URI
        // uses stay; a percent sign is taken as an escape already made.
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~:;=%&/!$'()*+,@", c) != nullptr;
        if (kept && c != 0) {
            out += static_cast<char>(c);
            continue;
        }
        static const char hex[] = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
        changed = true;
    }
    return changed ? out : std::string();
}

bool TokenChoice::matches(const CK_TOKEN_INFO& info) const {
    return uri_ == nullptr || p11_kit_uri_match_token_info(uri_.get(), &info) == 1;
}

bool TokenChoice::matches_certificate(std::string_view label, std::string_view id) const {
    if (uri_ == nullptr) return true;
    // A container URI names the private key; the store holds certificates,
    // so the key's type stands for its pair's certificate. Any other type
    // (data, secret key) names no certificate, and matches none.
    CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
    if (const CK_ATTRIBUTE* wanted = p11_kit_uri_get_attribute(uri_.get(), CKA_CLASS)) {
        CK_OBJECT_CLASS named = CKO_CERTIFICATE;
        if (wanted->pValue != nullptr && wanted->ulValueLen == sizeof named) {
            std::memcpy(&named, wanted->pValue, sizeof named);
        }
        if (named == CKO_PRIVATE_KEY || named == CKO_PUBLIC_KEY) object_class = named;
    }
    // Every attribute is given, empty when the token had none: p11-kit
    // leaves an attribute the object lacks unmatched, and an id asked for
    // must not match a certificate without one.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
        {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
    };
    return p11_kit_uri_match_attributes(uri_.get(), attributes, 3) == 1;
}

std::vector<CK_ATTRIBUTE> TokenChoice::object_template() const {
    std::vector<CK_ATTRIBUTE> out;
    if (uri_ == nullptr) return out;
    for (CK_ATTRIBUTE_TYPE type : {CKA_ID, CKA_LABEL}) {
        if (const CK_ATTRIBUTE* wanted = p11_kit_uri_get_attribute(uri_.get(), type)) out.push_back(*wanted);
    }
    return out;
}

}  // namespace platform
