// Reading an object's attributes, named by their type.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform {

// Several attributes in one call. The first try uses buffers large enough for
// ordinary objects; only an object with a larger value costs a second call.
class AttributeReader {
public:
    explicit AttributeReader(std::vector<CK_ATTRIBUTE_TYPE> types);

    // False when the object could not be read at all. Without fetch_large,
    // a value larger than the first try's buffer is left unavailable.
    bool read(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool fetch_large);

    // What the last read gave for an attribute of the reader's types.
    bool has(CK_ATTRIBUTE_TYPE type) const;
    std::string_view bytes(CK_ATTRIBUTE_TYPE type) const;
    bool flag(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG number(CK_ATTRIBUTE_TYPE type) const;

private:
    const CK_ATTRIBUTE* find(CK_ATTRIBUTE_TYPE type) const;

    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<CK_ATTRIBUTE> template_;
};

// The length of one attribute's value, or 0 when the object has none.
CK_ULONG attribute_length(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type);

}  // namespace platform
