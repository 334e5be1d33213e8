#include "platform/linux/pkcs11/attributes.h"

#include <cstdio>
#include <cstring>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/limits.h"
#include "platform/linux/pkcs11/names.h"

namespace platform {
namespace {

// Answers that, by PKCS#11, still say per attribute what was given.
bool answers_each(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
           rv == CKR_BUFFER_TOO_SMALL;
}

// A value of length 0 still gets a buffer: some modules refuse a null one.
unsigned char empty_buffer = 0;

// Attributes that PKCS#11 gives one size, a CK_ULONG or a CK_BBOOL: no
// first-read buffer is too small for them.
bool is_number(CK_ATTRIBUTE_TYPE type) { return attribute_kind(type) == AttributeKind::number; }
bool is_flag(CK_ATTRIBUTE_TYPE type) { return attribute_kind(type) == AttributeKind::flag; }

}  // namespace

AttributeReader::AttributeReader(std::vector<CK_ATTRIBUTE_TYPE> types) {
    for (CK_ATTRIBUTE_TYPE type : types) {
        if (slot(type) != nullptr) continue;
        Slot s;
        s.type = type;
        s.buffer.resize(limits::FIRST_READ_BYTES);
        slots_.push_back(std::move(s));
    }
    template_.reserve(slots_.size());
}

void AttributeReader::begin(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    f_ = f;
    session_ = session;
    object_ = object;
    fault_.clear();
    for (Slot& s : slots_) {
        s.state = State::unread;
        s.length = 0;
        s.rv = CKR_OK;
    }
}

AttributeReader::Slot* AttributeReader::slot(CK_ATTRIBUTE_TYPE type) {
    for (Slot& s : slots_) {
        if (s.type == type) return &s;
    }
    return nullptr;
}

const AttributeReader::Slot* AttributeReader::slot(CK_ATTRIBUTE_TYPE type) const {
    return const_cast<AttributeReader*>(this)->slot(type);
}

std::vector<std::size_t> AttributeReader::indices(const std::vector<CK_ATTRIBUTE_TYPE>& types, State state) {
    std::vector<std::size_t> out;
    // Each type has one slot (the constructor drops repeats), and the types
    // mostly come in the slots' order, so each look starts after the slot
    // last found: this runs several times for every object of a token.
    std::size_t next = 0;
    for (CK_ATTRIBUTE_TYPE type : types) {
        for (std::size_t looked = 0; looked < slots_.size(); ++looked) {
            std::size_t i = (next + looked) % slots_.size();
            if (slots_[i].type != type) continue;
            if (slots_[i].state == state) {
                if (out.empty()) out.reserve(types.size());
                out.push_back(i);
            }
            next = i + 1;
            break;
        }
    }
    return out;
}

CK_RV AttributeReader::call(const std::vector<std::size_t>& group, bool sizes_only) {
    template_.clear();
    for (std::size_t i : group) {
        Slot& s = slots_[i];
        if (sizes_only) {
            template_.push_back({s.type, nullptr, 0});
            continue;
        }
        CK_ULONG capacity = s.state == State::sized ? s.length : limits::FIRST_READ_BYTES;
        void* buffer = capacity == 0 ? static_cast<void*>(&empty_buffer) : s.buffer.data();
        template_.push_back({s.type, buffer, capacity});
    }
    return calls::get_attribute_value(f_, session_, object_, template_.data(), static_cast<CK_ULONG>(template_.size()));
}

// Whether every length the module gave fits the buffer it was given: a
// longer one would have us read past it.
bool AttributeReader::lengths_kept(const std::vector<std::size_t>& group, CK_RV rv) {
    for (std::size_t k = 0; k < group.size(); ++k) {
        CK_ATTRIBUTE& answer = template_[k];
        CK_ULONG given = slots_[group[k]].state == State::sized ? slots_[group[k]].length : limits::FIRST_READ_BYTES;
        if (answer.ulValueLen == CK_UNAVAILABLE_INFORMATION || answer.ulValueLen <= given) continue;
        if (rv == CKR_BUFFER_TOO_SMALL) {
            // The needed length where CK_UNAVAILABLE_INFORMATION belongs
            // (see quirks.h): too small is all it says.
            answer.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            continue;
        }
        fault_ = "C_GetAttributeValue gave " + std::to_string(answer.ulValueLen) + " bytes of " +
                 attribute_name(answer.type) + " for a buffer of " + std::to_string(given);
        return false;
    }
    return true;
}

AttributeReader::Answer AttributeReader::answer_of(const std::vector<std::size_t>& group, CK_RV rv, bool per_entry,
                                                   void (AttributeReader::*again)(const std::vector<std::size_t>&)) {
    bool any = false;
    for (const CK_ATTRIBUTE& entry : template_) any = any || entry.ulValueLen != CK_UNAVAILABLE_INFORMATION;
    // An error for the whole call, or every attribute withheld as though
    // none existed (NSS's softoken, see quirks.h): fewer at a time.
    if (rv == CKR_OK || (per_entry && (any || group.size() == 1))) return Answer::each;
    if (group.size() == 1) return Answer::none;
    // A value is what a card's module may have to fetch from the card, and
    // what fails there (OpenSC answers a whole call with the error of one
    // value it could not read): after such an error the rest is asked
    // without it first, and when the rest comes back the value is taken for
    // what failed, not asked again. (An answer per attribute that gave none,
    // NSS's, says nothing of the value: it is split as any other.)
    for (std::size_t k = 0; k < group.size() && !per_entry; ++k) {
        if (slots_[group[k]].type != CKA_VALUE) continue;
        std::vector<std::size_t> rest = group;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
        ++splits_;
        std::size_t splits = splits_;
        (this->*again)(rest);
        // Answered in one call: a module that fails every call of many
        // attributes has the rest split too, and tells nothing of the value.
        bool rest_answered = splits_ == splits;
        // An attribute the module said it lacks was answered; one lost to
        // an error for the whole call was not.
        for (std::size_t i : rest) {
            const Slot& r = slots_[i];
            rest_answered = rest_answered && r.state != State::unread &&
                            (r.state != State::absent || answers_each(r.rv));
        }
        Slot& value = slots_[group[k]];
        if (rest_answered || !fault_.empty()) {
            value.state = State::absent;
            value.rv = rv;
        } else {
            (this->*again)({group[k]});
        }
        return Answer::split;
    }
    ++splits_;
    std::size_t half = group.size() / 2;
    (this->*again)({group.begin(), group.begin() + static_cast<std::ptrdiff_t>(half)});
    (this->*again)({group.begin() + static_cast<std::ptrdiff_t>(half), group.end()});
    return Answer::split;
}

void AttributeReader::read_group(const std::vector<std::size_t>& group) {
    if (group.empty() || !fault_.empty()) return;
    CK_RV rv = call(group, false);
    if (!lengths_kept(group, rv)) return;
    Answer answer = answer_of(group, rv, answers_each(rv), &AttributeReader::read_group);
    if (answer == Answer::split) return;
    bool each = answer == Answer::each;
    // A CK_ULONG given in a first-read buffer: the module is not one that
    // withholds those it has from a larger buffer (NSS's, see quirks.h).
    bool numbers_given = false;
    for (std::size_t k = 0; k < group.size(); ++k) {
        numbers_given = numbers_given ||
                        (is_number(slots_[group[k]].type) && template_[k].ulValueLen == sizeof(CK_ULONG));
    }
    for (std::size_t k = 0; k < group.size(); ++k) {
        Slot& s = slots_[group[k]];
        CK_ULONG length = template_[k].ulValueLen;
        s.rv = rv;
        if (!each) {
            s.state = State::absent;
        } else if (length == limits::FIRST_READ_BYTES) {
            // A length left at the buffer's own size may be one the module
            // never wrote, over another object's bytes: a size query tells.
            s.state = State::unknown;
        } else if (length != CK_UNAVAILABLE_INFORMATION) {
            s.state = State::got;
            s.length = length;
        } else if (rv == CKR_OK) {
            s.state = State::absent;
            s.rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if ((group.size() == 1 && rv != CKR_BUFFER_TOO_SMALL) || is_flag(s.type) ||
                   (is_number(s.type) && numbers_given)) {
            // Not too large for its buffer: withheld or absent.
            s.state = State::absent;
        } else {
            // Withheld, absent or too large: a module may answer any of
            // these for all of them; a size query tells.
            s.state = State::unknown;
        }
    }
}

void AttributeReader::size_group(const std::vector<std::size_t>& group) {
    if (group.empty() || !fault_.empty()) return;
    CK_RV rv = call(group, true);
    // No buffer is too small for a size query.
    bool sized_each = rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
    Answer answer = answer_of(group, rv, sized_each, &AttributeReader::size_group);
    if (answer == Answer::split) return;
    bool each = answer == Answer::each;
    for (std::size_t k = 0; k < group.size(); ++k) {
        Slot& s = slots_[group[k]];
        CK_ULONG length = template_[k].ulValueLen;
        if (!each || length == CK_UNAVAILABLE_INFORMATION) {
            s.state = State::absent;
            s.rv = rv == CKR_OK ? CKR_ATTRIBUTE_TYPE_INVALID : rv;
            continue;
        }
        if (length > limits::ATTRIBUTE_BYTES) {
            fault_ = "C_GetAttributeValue sized " + attribute_name(s.type) + " at " + std::to_string(length) +
                     " bytes, more than the " + std::to_string(limits::ATTRIBUTE_BYTES) + " an attribute may have";
            return;
        }
        s.state = State::sized;
        s.length = length;
    }
}

void AttributeReader::fetch_sized(const std::vector<std::size_t>& group, bool last_try) {
    if (group.empty() || !fault_.empty()) return;
    for (std::size_t i : group) {
        if (slots_[i].buffer.size() < slots_[i].length) slots_[i].buffer.resize(slots_[i].length);
    }
    CK_RV rv = call(group, false);
    if (!lengths_kept(group, rv)) return;
    if (!answers_each(rv) && group.size() > 1) {
        for (std::size_t i : group) fetch_sized({i}, last_try);
        return;
    }
    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < group.size(); ++k) {
        Slot& s = slots_[group[k]];
        CK_ULONG length = answers_each(rv) ? template_[k].ulValueLen : CK_UNAVAILABLE_INFORMATION;
        if (length != CK_UNAVAILABLE_INFORMATION) {
            s.state = State::got;
            s.length = length;
        } else if (rv == CKR_BUFFER_TOO_SMALL) {
            again.push_back(group[k]);
        } else {
            s.state = State::absent;
            s.rv = rv;
        }
    }
    if (again.empty()) return;
    if (last_try) {
        const Slot& s = slots_[again.front()];
        fault_ = "C_GetAttributeValue answered CKR_BUFFER_TOO_SMALL for " + attribute_name(s.type) +
                 " in a buffer of " + std::to_string(s.length) + " bytes, the size it had given";
        return;
    }
    // The value may have grown in between: sized and read once more.
    for (std::size_t i : again) slots_[i].state = State::unknown;
    size_group(again);
    std::vector<std::size_t> sized;
    for (std::size_t i : again) {
        if (slots_[i].state == State::sized) sized.push_back(i);
    }
    fetch_sized(sized, true);
}

void AttributeReader::read(const std::vector<CK_ATTRIBUTE_TYPE>& types) { read_group(indices(types, State::unread)); }

void AttributeReader::complete(const std::vector<CK_ATTRIBUTE_TYPE>& types) {
    read(types);
    size_group(indices(types, State::unknown));
    fetch_sized(indices(types, State::sized), false);
}

bool AttributeReader::read(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool fetch_large) {
    begin(f, session, object);
    std::vector<CK_ATTRIBUTE_TYPE> all;
    for (const Slot& s : slots_) all.push_back(s.type);
    if (fetch_large) {
        complete(all);
    } else {
        read(all);
    }
    if (!fault_.empty()) return false;
    for (const Slot& s : slots_) {
        if (s.state == State::got) return true;
    }
    return false;
}

bool AttributeReader::has(CK_ATTRIBUTE_TYPE type) const {
    const Slot* s = slot(type);
    return s != nullptr && s->state == State::got;
}

std::string_view AttributeReader::bytes(CK_ATTRIBUTE_TYPE type) const {
    const Slot* s = slot(type);
    if (s == nullptr || s->state != State::got) return {};
    return {reinterpret_cast<const char*>(s->buffer.data()), s->length};
}

bool AttributeReader::flag(CK_ATTRIBUTE_TYPE type) const {
    std::string_view value = bytes(type);
    return has(type) && value.size() == sizeof(CK_BBOOL) && static_cast<CK_BBOOL>(value[0]) == CK_TRUE;
}

CK_ULONG AttributeReader::number(CK_ATTRIBUTE_TYPE type) const {
    std::string_view value = bytes(type);
    CK_ULONG number = 0;
    if (has(type) && value.size() == sizeof number) std::memcpy(&number, value.data(), sizeof number);
    return number;
}

CK_RV AttributeReader::why_missing(CK_ATTRIBUTE_TYPE type) const {
    const Slot* s = slot(type);
    return s == nullptr || s->state == State::got ? CKR_OK : s->rv;
}

CK_ULONG attribute_length(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (calls::get_attribute_value(f, session, object, &attribute, 1) == CKR_OK &&
        attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        return attribute.ulValueLen;
    }
    return 0;
}

}  // namespace platform
