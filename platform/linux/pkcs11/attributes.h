// Reading an object's attributes, named by their type, as PKCS#11 says and
// as real modules answer: many in one call where the module gives them so,
// fewer at a time, down to one, where it does not; every length the module
// hands back checked against the buffer it was given and the limits.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class AttributeReader {
public:
    // The types this reader may be asked for.
    explicit AttributeReader(std::vector<CK_ATTRIBUTE_TYPE> types);

    // Forgets the last object and starts on this one.
    void begin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    // Reads these types (not yet read) with the first-read buffers: one call
    // when the module answers it whole, fewer attributes a call when not.
    // A value larger than its buffer stays unknown until complete().
    void read(const std::vector<CK_ATTRIBUTE_TYPE>& types);
    // Makes sure each of these types is read or known to be absent,
    // whatever its size (a size query, then a read of that size).
    void complete(const std::vector<CK_ATTRIBUTE_TYPE>& types);

    // Every type, then all of them completed when fetch_large is set. False
    // when the module broke a rule (see fault()) or gave nothing.
    bool read(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool fetch_large);

    // The rule or limit the module broke on this object, for a line on
    // standard error; empty when none. Once set, nothing more is read.
    const std::string& fault() const { return fault_; }

    // What was read of the object.
    bool has(CK_ATTRIBUTE_TYPE type) const;
    std::string_view bytes(CK_ATTRIBUTE_TYPE type) const;
    bool flag(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG number(CK_ATTRIBUTE_TYPE type) const;
    // Why an attribute could not be read: the module's answer for it
    // (CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, ...).
    CK_RV why_missing(CK_ATTRIBUTE_TYPE type) const;

private:
    enum class State { unread, got, absent, unknown, sized };
    struct Slot {
        CK_ATTRIBUTE_TYPE type = 0;
        State state = State::unread;
        std::vector<unsigned char> buffer;
        CK_ULONG length = 0;  // of the value when got; of the size query when sized
        CK_RV rv = CKR_OK;
    };

    // What the last call's answer says: per attribute, nothing (one
    // attribute, an error), or nothing for the group, which was then asked
    // again in halves through `again`.
    enum class Answer { each, none, split };
    Answer answer_of(const std::vector<std::size_t>& group, CK_RV rv, bool per_entry,
                     void (AttributeReader::*again)(const std::vector<std::size_t>&));

    Slot* slot(CK_ATTRIBUTE_TYPE type);
    const Slot* slot(CK_ATTRIBUTE_TYPE type) const;
    std::vector<std::size_t> indices(const std::vector<CK_ATTRIBUTE_TYPE>& types, State state);
    CK_RV call(const std::vector<std::size_t>& group, bool sizes_only);
    bool lengths_kept(const std::vector<std::size_t>& group, CK_RV rv);
    void read_group(const std::vector<std::size_t>& group);
    void size_group(const std::vector<std::size_t>& group);
    void fetch_sized(const std::vector<std::size_t>& group, bool last_try);

    std::vector<Slot> slots_;
    std::vector<CK_ATTRIBUTE> template_;
    CK_FUNCTION_LIST* f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    CK_OBJECT_HANDLE object_ = 0;
    std::string fault_;
    std::size_t splits_ = 0;  // groups asked again in parts, ever
};

// The length of one attribute's value, or 0 when the object has none or
// the module's answer is past the attribute limit.
CK_ULONG attribute_length(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type);

}  // namespace platform
