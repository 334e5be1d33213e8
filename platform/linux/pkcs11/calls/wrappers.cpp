// The module's own functions, each one call through make(): the entry
// checked, the lengths the module only writes marked, the buffers it writes
// into cleared, the call watched and, when tracing, traced.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/linux/pkcs11/calls.h"
#include "platform/linux/pkcs11/calls/function_list.h"
#include "platform/linux/pkcs11/calls/guards.h"
#include "platform/linux/pkcs11/calls/trace.h"
#include "platform/linux/pkcs11/names.h"

namespace platform::calls {

using namespace detail;

namespace {

// Makes one call: the entry checked, the call watched, the answer traced.
// When tracing, `args` (called before the call) describes the arguments and
// `results` (called after it) what came back beyond the answer; otherwise
// neither is called, and no text is built.
template <typename Entry, typename Args, typename Invoke, typename Results>
CK_RV make(CK_FUNCTION_LIST* f, Entry CK_FUNCTION_LIST::*member, const char* function, const char* what, Args args,
           Invoke invoke, Results results, bool person_waits = false) {
    Entry fn = entry(f, member, function);
    if (fn == nullptr) return missing(f, function);
    std::string name = module_file_name(f);
    std::string args_text = tracing() ? args() : std::string();
    CK_RV rv = CKR_OK;
    {
        Call call(name, function, what, person_waits);
        rv = invoke(fn);
        call.returned();
    }
    if (tracing()) trace(name, std::string(function) + "(" + args_text + ") = " + rv_name(rv) + results(rv));
    return rv;
}

auto nothing = [](CK_RV) { return std::string(); };
auto no_arguments = [] { return std::string(); };

// A structure the module fills, cleared first: a field it leaves unwritten
// reads as zeros, not as what the caller's memory held.
template <typename Info>
void cleared(Info* info) {
    if (info != nullptr) std::memset(info, 0, sizeof *info);
}

}  // namespace

CK_RV initialize(CK_FUNCTION_LIST* f, CK_C_INITIALIZE_ARGS* args) {
    return make(
        f, &CK_FUNCTION_LIST::C_Initialize, "C_Initialize", "starting",
        [&] {
            return args != nullptr
                       ? "flags " + hex(args->flags) + (args->pReserved != nullptr ? ", reserved arguments" : "")
                       : std::string();
        },
        [&](CK_C_Initialize fn) { return fn(args); }, nothing);
}

CK_RV finalize(CK_FUNCTION_LIST* f) {
    return make(
        f, &CK_FUNCTION_LIST::C_Finalize, "C_Finalize", "finishing", no_arguments,
        [](CK_C_Finalize fn) { return fn(nullptr); }, nothing);
}

// ---- the module's functions ------------------------------------------

CK_RV get_slot_list(CK_FUNCTION_LIST* f, CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) {
    // Without a list the count is the module's alone to write. With one it
    // is the room, so the list's last place is marked instead: a count left
    // at the room over a place never written was never given.
    CK_ULONG room = count != nullptr ? *count : 0;
    if (list == nullptr && count != nullptr) *count = UNSET_LENGTH;
    if (list != nullptr) std::fill(list, list + room, CK_SLOT_ID{0});
    if (list != nullptr && room > 0) list[room - 1] = UNSET_LENGTH;
    auto args = [&] {
        return std::string(token_present ? "with a token" : "all") +
               (list != nullptr && count != nullptr ? ", room " + number(*count) : ", count only");
    };
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_GetSlotList, "C_GetSlotList", "listing its slots", args,
        [&](CK_C_GetSlotList fn) { return fn(token_present, list, count); },
        [&](CK_RV) {
            if (count == nullptr) return std::string();
            if (*count == UNSET_LENGTH) return std::string(", no count");
            return ", count " + number(*count);
        });
    if (list != nullptr && room > 0 && *count == room && list[room - 1] == UNSET_LENGTH) *count = UNSET_LENGTH;
    // No count given: no slots either.
    if (count != nullptr && *count == UNSET_LENGTH) *count = 0;
    return rv;
}

CK_RV get_slot_info(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    cleared(info);
    return make(
        f, &CK_FUNCTION_LIST::C_GetSlotInfo, "C_GetSlotInfo", "reading a slot", [&] { return "slot " + number(slot); },
        [&](CK_C_GetSlotInfo fn) { return fn(slot, info); },
        [&](CK_RV rv) { return rv == CKR_OK && info != nullptr ? ", flags " + hex(info->flags) : std::string(); });
}

CK_RV get_token_info(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    cleared(info);
    return make(
        f, &CK_FUNCTION_LIST::C_GetTokenInfo, "C_GetTokenInfo", "reading a token's information",
        [&] { return "slot " + number(slot); }, [&](CK_C_GetTokenInfo fn) { return fn(slot, info); },
        [&](CK_RV rv) {
            if (rv != CKR_OK || info == nullptr) return std::string();
            return ", label " + padded(info->label, sizeof info->label) + ", flags " + hex(info->flags);
        });
}

CK_RV open_session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
    return make(
        f, &CK_FUNCTION_LIST::C_OpenSession, "C_OpenSession", "opening a session",
        [&] { return "slot " + number(slot) + ", flags " + hex(flags); },
        [&](CK_C_OpenSession fn) { return fn(slot, flags, nullptr, nullptr, session); },
        [&](CK_RV rv) { return rv == CKR_OK && session != nullptr ? ", session " + number(*session) : std::string(); });
}

CK_RV close_session(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    return make(
        f, &CK_FUNCTION_LIST::C_CloseSession, "C_CloseSession", "closing a session",
        [&] { return "session " + number(session); }, [&](CK_C_CloseSession fn) { return fn(session); }, nothing);
}

CK_RV get_session_info(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    cleared(info);
    return make(
        f, &CK_FUNCTION_LIST::C_GetSessionInfo, "C_GetSessionInfo", "reading a session",
        [&] { return "session " + number(session); }, [&](CK_C_GetSessionInfo fn) { return fn(session, info); },
        [&](CK_RV rv) { return rv == CKR_OK && info != nullptr ? ", state " + number(info->state) : std::string(); });
}

CK_RV login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
    // The PIN itself is never written anywhere: its length tells enough.
    auto args = [&] {
        return "session " + number(session) + ", " + user_type_name(user) + ", " +
               (pin == nullptr ? std::string("no PIN (the reader asks)") : "a PIN of " + number(length) + " bytes");
    };
    return make(
        f, &CK_FUNCTION_LIST::C_Login, "C_Login", "logging in", args,
        [&](CK_C_Login fn) { return fn(session, user, pin, length); }, nothing, pin == nullptr);
}

CK_RV get_attribute_value(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // A size query's lengths are the module's alone to write; a value's
    // buffer is cleared, so that what the module leaves unwritten reads as
    // zeros (an empty label), never as the last object's bytes.
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
        if (attributes[i].pValue == nullptr) {
            attributes[i].ulValueLen = UNSET_LENGTH;
        } else if (attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            std::memset(attributes[i].pValue, 0, attributes[i].ulValueLen);
        }
    }
    auto args = [&] {
        return "session " + number(session) + ", object " + number(object) + ", " +
               template_text(attributes, count, false);
    };
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_GetAttributeValue, "C_GetAttributeValue", "reading an object", args,
        [&](CK_C_GetAttributeValue fn) { return fn(session, object, attributes, count); },
        [&](CK_RV) {
            std::string out = ":";
            for (CK_ULONG i = 0; i < count; ++i) {
                CK_ULONG length = attributes[i].ulValueLen;
                if (length == UNSET_LENGTH) length = CK_UNAVAILABLE_INFORMATION;
                out += (i == 0 ? " " : ", ") + attribute_name(attributes[i].type) + " " + length_text(length);
            }
            return out;
        });
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
        // Left as it was set: not given.
        if (attributes[i].pValue == nullptr && attributes[i].ulValueLen == UNSET_LENGTH) {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        }
    }
    return rv;
}

CK_RV find_objects_init(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* match, CK_ULONG count) {
    auto args = [&] {
        return "session " + number(session) +
               (count == 0 ? ", every object" : ", " + template_text(match, count, true));
    };
    return make(
        f, &CK_FUNCTION_LIST::C_FindObjectsInit, "C_FindObjectsInit", "searching its objects", args,
        [&](CK_C_FindObjectsInit fn) { return fn(session, match, count); }, nothing);
}

CK_RV find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                   CK_ULONG* count) {
    if (count != nullptr) *count = UNSET_LENGTH;
    if (found != nullptr) std::fill(found, found + room, CK_OBJECT_HANDLE{0});
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_FindObjects, "C_FindObjects", "searching its objects",
        [&] { return "session " + number(session) + ", room " + number(room); },
        [&](CK_C_FindObjects fn) { return fn(session, found, room, count); },
        [&](CK_RV) {
            if (count == nullptr) return std::string();
            if (*count == UNSET_LENGTH) return std::string(", no count");
            return ", count " + number(*count);
        });
    // No count given: no handles either.
    if (count != nullptr && *count == UNSET_LENGTH) *count = 0;
    return rv;
}

CK_RV find_objects_final(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    return make(
        f, &CK_FUNCTION_LIST::C_FindObjectsFinal, "C_FindObjectsFinal", "searching its objects",
        [&] { return "session " + number(session); }, [&](CK_C_FindObjectsFinal fn) { return fn(session); }, nothing);
}

CK_RV sign_init(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    auto args = [&] {
        return "session " + number(session) + ", " +
               (mechanism != nullptr ? mechanism_name(mechanism->mechanism) : std::string("no mechanism")) + ", key " +
               number(key);
    };
    return make(
        f, &CK_FUNCTION_LIST::C_SignInit, "C_SignInit", "signing", args,
        [&](CK_C_SignInit fn) { return fn(session, mechanism, key); }, nothing);
}

CK_RV sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG size, CK_BYTE* signature,
           CK_ULONG* length) {
    // Without a buffer the length is the module's alone to write.
    if (signature == nullptr && length != nullptr) *length = UNSET_LENGTH;
    if (signature != nullptr && length != nullptr) std::memset(signature, 0, *length);
    auto args = [&] {
        return "session " + number(session) + ", " + number(size) + " bytes" +
               (signature != nullptr && length != nullptr ? ", room " + number(*length) : ", size only");
    };
    CK_RV rv = make(
        f, &CK_FUNCTION_LIST::C_Sign, "C_Sign", "signing", args,
        [&](CK_C_Sign fn) { return fn(session, data, size, signature, length); },
        [&](CK_RV) {
            if (length == nullptr || *length == UNSET_LENGTH) return std::string();
            return ", length " + number(*length);
        });
    if (length != nullptr && *length == UNSET_LENGTH) *length = 0;
    return rv;
}

}  // namespace platform::calls
