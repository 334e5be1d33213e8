// Pieces of the backend in-process, on a scripted function list. The
// attribute reader: each way a real module answers C_GetAttributeValue
// (quirks.h) read to the right values, in the number of calls the catalogue
// says it costs; the binary's tests see these answers only through SoftHSM2
// behind the fault module, which cannot answer as NSS's softoken or OpenSC
// do for one object alone. The call layer: a NULL entry answered for the
// module and said once, and lengths the module leaves untouched told apart
// from lengths it wrote.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/pkcs11/attributes.h"
#include "platform/linux/pkcs11/calls.h"

namespace {

// How the scripted module answers, one way a case.
enum class Answers {
    as_pkcs11_says,    // each attribute on its own, CKR_OK when all were given
    nss_numbers,       // a CK_ULONG only into a buffer of exactly its size (NSS's softoken)
    whole_call_fails,  // a call that asks an absent type fails whole, nothing written
    needed_length,     // CKR_BUFFER_TOO_SMALL with the needed length (PKCS#11 v2.01)
    overlong,          // CKR_OK with a length past the buffer
};

struct Script {
    Answers answers = Answers::as_pkcs11_says;
    std::map<CK_ATTRIBUTE_TYPE, std::string> values;
    int calls = 0;
};
Script script;

bool is_ulong(CK_ATTRIBUTE_TYPE type) { return type == CKA_CLASS || type == CKA_KEY_TYPE; }

CK_RV scripted_get_attribute_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    ++script.calls;
    if (script.answers == Answers::whole_call_fails && count > 1) {
        for (CK_ULONG i = 0; i < count; ++i) {
            if (script.values.count(attributes[i].type) == 0) return CKR_GENERAL_ERROR;
        }
    }
    // The first error found is the call's answer.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        auto found = script.values.find(a.type);
        if (found == script.values.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        const std::string& value = found->second;
        if (script.answers == Answers::nss_numbers && is_ulong(a.type) && a.pValue != nullptr &&
            a.ulValueLen != sizeof(CK_ULONG)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (a.pValue == nullptr) {
            a.ulValueLen = value.size();
            continue;
        }
        if (script.answers == Answers::overlong) {
            a.ulValueLen = a.ulValueLen + 1;
            continue;
        }
        if (a.ulValueLen < value.size()) {
            a.ulValueLen = script.answers == Answers::needed_length ? value.size() : CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
            continue;
        }
        std::memcpy(a.pValue, value.data(), value.size());
        a.ulValueLen = value.size();
    }
    return rv;
}

CK_FUNCTION_LIST scripted_module() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_GetAttributeValue = scripted_get_attribute_value;
    return list;
}

std::string ulong_bytes(CK_ULONG value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

struct Case {
    const char* name;
    Answers answers;
    bool certificate_value_large;  // a value past the first-read buffer
    int expected_calls;
    bool expected_fault;
};

class AttributeReaderCase : public ::testing::TestWithParam<Case> {};

// A certificate object as every case has it: class, label, id and value,
// and no CKA_TRUSTED, which the reader is asked for too.
TEST_P(AttributeReaderCase, ReadsTheValuesInTheCallsItShould) {
    const Case& c = GetParam();
    std::string value(c.certificate_value_large ? 20000 : 1200, '\x30');
    value[1] = '\x82';
    script = Script{};
    script.answers = c.answers;
    script.values = {{CKA_CLASS, ulong_bytes(CKO_CERTIFICATE)},
                     {CKA_LABEL, "signer"},
                     {CKA_ID, std::string("\x01\x02", 2)},
                     {CKA_VALUE, value}};
    CK_FUNCTION_LIST module = scripted_module();
    platform::AttributeReader reader({CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_TRUSTED});
    bool read = reader.read(&module, 1, 2, true);

    EXPECT_EQ(script.calls, c.expected_calls);
    if (c.expected_fault) {
        EXPECT_FALSE(read);
        EXPECT_NE(reader.fault(), "");
        return;
    }
    EXPECT_TRUE(read);
    EXPECT_EQ(reader.fault(), "");
    ASSERT_TRUE(reader.has(CKA_CLASS));
    EXPECT_EQ(reader.number(CKA_CLASS), CKO_CERTIFICATE);
    EXPECT_EQ(reader.bytes(CKA_LABEL), "signer");
    EXPECT_EQ(reader.bytes(CKA_ID), std::string("\x01\x02", 2));
    EXPECT_EQ(reader.bytes(CKA_VALUE), value);
    EXPECT_FALSE(reader.has(CKA_TRUSTED));
}

INSTANTIATE_TEST_SUITE_P(Answers, AttributeReaderCase,
                         ::testing::Values(
                             // One call for the whole object; the absent flag needs no second.
                             Case{"as_pkcs11_says", Answers::as_pkcs11_says, false, 1, false},
                             // The class withheld from the large buffer: the rest comes back in
                             // the first call, the class is sized, then read in its own size:
                             // three calls an object, as quirks.h says of NSS.
                             Case{"nss_numbers", Answers::nss_numbers, false, 3, false},
                             // The whole call fails: the rest without the value, which fails too
                             // and is asked in halves down to the absent flag alone; as the rest
                             // told nothing of the value, the value is asked alone.
                             Case{"whole_call_fails", Answers::whole_call_fails, false, 7, false},
                             // A value past the first buffer: the first call, a size query, a read.
                             Case{"large_value", Answers::as_pkcs11_says, true, 3, false},
                             // The needed length where CK_UNAVAILABLE_INFORMATION belongs is
                             // only "too small": sized and read again all the same.
                             Case{"needed_length", Answers::needed_length, true, 3, false},
                             // A length past the buffer with CKR_OK is the module's fault: no
                             // more calls, nothing taken.
                             Case{"overlong", Answers::overlong, false, 1, true}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A module whose list lacks C_FindObjects: the call answers for it, and the
// module's fault is said once however often the entry is asked for.
TEST(CallLayer, ANullEntryIsAnsweredAndSaidOnce) {
    CK_FUNCTION_LIST module = scripted_module();
    platform::calls::add_module(&module, "scripted.so");
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ::testing::internal::CaptureStderr();
    CK_RV first = platform::calls::find_objects(&module, 1, found, 4, &count);
    CK_RV second = platform::calls::find_objects(&module, 1, found, 4, &count);
    std::string said = ::testing::internal::GetCapturedStderr();
    platform::calls::forget_module(&module);
    EXPECT_EQ(first, static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(second, static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(said,
              "signprobe: PKCS#11 module scripted.so: its function list has no C_FindObjects; the call fails as not "
              "supported\n");
}

// What a module writes into a size query is its own: one it leaves alone
// reads as unavailable, whatever the caller had there before; one it wrote,
// even the first-read buffer's own size, is kept.
TEST(CallLayer, ASizeQueryLeftUntouchedReadsAsUnavailable) {
    static CK_ULONG written = 0;
    CK_FUNCTION_LIST module = scripted_module();
    module.C_GetAttributeValue = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* a, CK_ULONG) -> CK_RV {
        if (written != 0) a[1].ulValueLen = written;
        return CKR_OK;
    };
    for (CK_ULONG value : {CK_ULONG{0}, CK_ULONG{8192}, CK_ULONG{3}}) {
        written = value;
        CK_ATTRIBUTE query[2] = {{CKA_LABEL, nullptr, 8192}, {CKA_VALUE, nullptr, 8192}};
        ASSERT_EQ(platform::calls::get_attribute_value(&module, 1, 2, query, 2), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(query[0].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "written " << value;
        EXPECT_EQ(query[1].ulValueLen, value == 0 ? CK_UNAVAILABLE_INFORMATION : value) << "written " << value;
    }
}

}  // namespace
