/*
 * Reads a fixed set of attributes from one PKCS#11 object after another, reusing the same buffers.
 * The constructor fixes the types, read() fills the template from the module, and the accessors
 * look values up in that template through find(). They therefore describe the last object read,
 * and a view from bytes() lasts only until the next read().
 */
#include "platform/pkcs11/attributes.h"

#include <cstring>

namespace platform {
namespace {

// The last two codes mean that some attributes are missing or secret; the others in the template
// are still filled in.
bool read_answered(CK_RV rv) { return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE; }

}  // namespace

AttributeReader::AttributeReader(std::vector<CK_ATTRIBUTE_TYPE> types) : types_(std::move(types)) {
    buffers_.resize(types_.size());
    for (auto& b : buffers_) b.resize(8192);
    template_.resize(types_.size());
}

bool AttributeReader::read(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           bool fetch_large) {
    for (std::size_t i = 0; i < types_.size(); ++i) {
        // Rebuilt for each object, because the previous call replaced the buffer sizes with value
        // lengths.
        template_[i] = {types_[i], buffers_[i].data(), static_cast<CK_ULONG>(buffers_[i].size())};
    }
    CK_RV rv = f->C_GetAttributeValue(session, object, template_.data(), static_cast<CK_ULONG>(template_.size()));
    // The value that did not fit is marked unavailable by the module, so find() reports it as
    // absent while the rest stay usable.
    if (rv == CKR_BUFFER_TOO_SMALL && !fetch_large) return true;
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // Null pointers ask for lengths only. A 10000-byte value does not fit in 8192, so its
        // buffer grows to 10000 and a further call fetches it.
        for (std::size_t i = 0; i < types_.size(); ++i) template_[i] = {types_[i], nullptr, 0};
        rv = f->C_GetAttributeValue(session, object, template_.data(), static_cast<CK_ULONG>(template_.size()));
        if (!read_answered(rv)) return false;
        for (std::size_t i = 0; i < types_.size(); ++i) {
            if (template_[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
            if (buffers_[i].size() < template_[i].ulValueLen) buffers_[i].resize(template_[i].ulValueLen);
            // Taken after the resize, which may move the buffer.
            template_[i].pValue = buffers_[i].data();
        }
        rv = f->C_GetAttributeValue(session, object, template_.data(), static_cast<CK_ULONG>(template_.size()));
    }
    return read_answered(rv);
}

const CK_ATTRIBUTE* AttributeReader::find(CK_ATTRIBUTE_TYPE type) const {
    for (const CK_ATTRIBUTE& attribute : template_) {
        if (attribute.type == type) return attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ? nullptr : &attribute;
    }
    return nullptr;
}

bool AttributeReader::has(CK_ATTRIBUTE_TYPE type) const { return find(type) != nullptr; }

std::string_view AttributeReader::bytes(CK_ATTRIBUTE_TYPE type) const {
    const CK_ATTRIBUTE* attribute = find(type);
    if (attribute == nullptr || attribute->pValue == nullptr) return {};
    return {static_cast<const char*>(attribute->pValue), attribute->ulValueLen};
}

bool AttributeReader::flag(CK_ATTRIBUTE_TYPE type) const {
    const CK_ATTRIBUTE* attribute = find(type);
    return attribute != nullptr && attribute->ulValueLen == sizeof(CK_BBOOL) &&
           *static_cast<const CK_BBOOL*>(attribute->pValue) == CK_TRUE;
}

CK_ULONG AttributeReader::number(CK_ATTRIBUTE_TYPE type) const {
    const CK_ATTRIBUTE* attribute = find(type);
    CK_ULONG value = 0;
    // A value of another width gives 0, as a missing one does; has() tells a missing attribute
    // from a real 0.
    if (attribute != nullptr && attribute->ulValueLen == sizeof value) {
        std::memcpy(&value, attribute->pValue, sizeof value);
    }
    return value;
}

CK_ULONG attribute_length(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
        attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        return attribute.ulValueLen;
    }
    return 0;
}

}  // namespace platform
