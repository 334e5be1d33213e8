// SIGNPROBE_TRACE=1: every call the run makes into its module, on standard
// error, with the answer by its name and a PIN only by its length.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "report_text.h"
#include "support/softhsm_fixture.h"

namespace {

using namespace sptest;
using namespace report;

// A PIN no other text of the run could hold by chance.
constexpr const char* kPin = "pin-27182818";

// The numbers the module chooses (slot ids, session and object handles)
// as the order they first appear in: "slot #1", "object #2".
std::string normalised(const std::string& trace) {
    // Group 1 is the kind and group 2 the number. Only decimal digits right after one of these
    // four words and a space match, so "count 2", "room 64" and "flags 0x4" stay as they are and
    // are compared by value.
    static const std::regex number("(slot|session|object|key) ([0-9]+)");
    // From kind to the number's text to its place in the order. Each kind counts for itself, so a
    // slot and a session that happen to have the same number don't affect each other.
    std::map<std::string, std::map<std::string, int>> seen;
    std::string out;
    // The end of what has been copied so far. Match positions count from the start of the whole
    // trace, not from the previous match, hence the additions to cbegin() below.
    auto at = trace.cbegin();
    for (std::sregex_iterator m(trace.begin(), trace.end(), number), end; m != end; ++m) {
        out.append(at, trace.cbegin() + m->position(0));
        // Keys are objects too: one numbering for both.
        std::string kind = (*m)[1] == "key" ? "object" : std::string((*m)[1]);
        auto& numbers = seen[kind];
        // emplace keeps an entry that is already there, and the size is read before the insertion.
        // Slots 912, 7, 912 thus become #1, #2, #1: the third finds the first one's entry.
        auto found = numbers.emplace((*m)[2], static_cast<int>(numbers.size()) + 1).first;
        // The trace's own word is kept although keys share the objects' numbering, so a key found
        // as the second object reads "key #2" when it signs.
        out += std::string((*m)[1]) + " #" + std::to_string(found->second);
        at = trace.cbegin() + m->position(0) + m->length(0);
    }
    // The text after the last match, or the whole trace when nothing matched.
    out.append(at, trace.cend());
    return out;
}

// A token whose key is hidden until the login: the listing finds the
// certificate alone, so every search's answer has one order.
struct TracedToken {
    // Members are initialised in this order: the token needs the folder, and the certificate needs
    // the key.
    TokenFolder folder;
    Token token = folder.add_token("traced", "12345678", kPin);
    RsaKey key = RsaKey::generate();
    Bytes der = make_self_signed_certificate(key, {.common_name = "Traced"});

    TracedToken() {
        // The key pair and the certificate share the ID 01, the one byte by which the run looks
        // for the private key after the login.
        token.import_rsa_key_pair(key, {0x01}, {.with_public_key = false});
        add_certificate(token, "Traced", {0x01}, der);
    }
};

TEST(Trace, ShowsEveryCallOfAWholeRunAndNeverThePin) {
    TracedToken t;
    // The untraced run is the measure for standard output and must succeed first, or equal output
    // would prove little.
    RunResult plain = run(t.folder, kPin);
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    RunResult traced = run(t.folder, kPin, {{"SIGNPROBE_TRACE", "1"}});
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.exit_code, 0) << traced.describe();

    std::string m = "signprobe: trace: libsofthsm2.so: ";
    // The certificate is made afresh for each test, so the length expected for CKA_VALUE is taken
    // from it.
    std::string value = std::to_string(t.der.size());
    // The whole of standard error is compared, so an extra, missing or reordered call fails the
    // test. The PIN's 12 bytes are the length of kPin. The 35 bytes signed are a SHA-1 DigestInfo,
    // 15 bytes of prefix and 20 of hash, and 256 bytes are a 2048-bit RSA signature.
    EXPECT_EQ(normalised(traced.err),
              m + "C_GetFunctionList() = CKR_OK\n" +
                  m + "p11_kit_module_load(" + softhsm_module_path() + ") = loaded\n" +
                  m + "p11_kit_module_initialize() = CKR_OK\n" +
                  m + "C_GetSlotList(with a token, room 64) = CKR_OK, count 2\n" +
                  m + "C_GetTokenInfo(slot #1) = CKR_OK, label \"traced\", flags 0x42D\n" +
                  m + "C_OpenSession(slot #1, flags 0x4) = CKR_OK, session #1\n" +
                  m + "C_FindObjectsInit(session #1, every object) = CKR_OK\n" +
                  m + "C_FindObjects(session #1, room 1024) = CKR_OK, count 1\n" +
                  m + "C_FindObjects(session #1, room 1024) = CKR_OK, count 0\n" +
                  m + "C_FindObjectsFinal(session #1) = CKR_OK\n" +
                  m + "C_GetAttributeValue(session #1, object #1, CKA_CLASS room 8192, CKA_CERTIFICATE_TYPE room "
                      "8192, CKA_ID room 8192, CKA_KEY_TYPE room 8192, CKA_DECRYPT room 8192, CKA_UNWRAP room 8192, "
                      "CKA_ENCRYPT room 8192, CKA_WRAP room 8192, CKA_DERIVE room 8192, CKA_ALWAYS_AUTHENTICATE room "
                      "8192, CKA_VALUE room 8192, CKA_LABEL room 8192, CKA_TRUSTED room 8192, "
                      "CKA_CERTIFICATE_CATEGORY room 8192) = CKR_ATTRIBUTE_TYPE_INVALID: CKA_CLASS 8, "
                      "CKA_CERTIFICATE_TYPE 8, CKA_ID 1, CKA_KEY_TYPE unavailable, CKA_DECRYPT unavailable, "
                      "CKA_UNWRAP unavailable, CKA_ENCRYPT unavailable, CKA_WRAP unavailable, CKA_DERIVE "
                      "unavailable, CKA_ALWAYS_AUTHENTICATE unavailable, CKA_VALUE " +
                      value + ", CKA_LABEL 6, CKA_TRUSTED 1, CKA_CERTIFICATE_CATEGORY 8\n" +
                  m + "C_GetTokenInfo(slot #2) = CKR_OK, label \"\", flags 0xC00025\n" +
                  m + "C_GetTokenInfo(slot #1) = CKR_OK, label \"traced\", flags 0x42D\n" +
                  m + "C_Login(session #1, CKU_USER, a PIN of 12 bytes) = CKR_OK\n" +
                  m + "C_FindObjectsInit(session #1, CKA_CLASS=CKO_PRIVATE_KEY, CKA_ID of 1 bytes, "
                      "CKA_ALWAYS_AUTHENTICATE=false) = CKR_OK\n" +
                  m + "C_FindObjects(session #1, room 1) = CKR_OK, count 1\n" +
                  m + "C_FindObjectsFinal(session #1) = CKR_OK\n" +
                  m + "C_GetAttributeValue(session #1, object #2, CKA_KEY_TYPE room 8192, CKA_ALWAYS_AUTHENTICATE "
                      "room 8192) = CKR_OK: CKA_KEY_TYPE 8, CKA_ALWAYS_AUTHENTICATE 1\n" +
                  m + "C_SignInit(session #1, CKM_RSA_PKCS, key #2) = CKR_OK\n" +
                  m + "C_Sign(session #1, 35 bytes, room 256) = CKR_OK, length 256\n" +
                  m + "C_CloseSession(session #1) = CKR_OK\n" +
                  m + "p11_kit_module_finalize() = CKR_OK\n" +
                  m + "p11_kit_module_release()\n" + Tested("Traced", "traced").signed_ok());
    // The raw texts are searched, not the normalised one, so that no rewriting can hide a PIN.
    for (const std::string* text : {&traced.out, &traced.err}) {
        EXPECT_EQ(text->find(kPin), std::string::npos) << *text;
    }
}

// A wrong PIN: the answer by its name, and the PIN typed nowhere.
TEST(Trace, NamesTheAnswerToAWrongPin) {
    TracedToken t;
    // 15 characters against kPin's 12, so the length in the trace tells which PIN was given.
    const std::string wrong = "wrong-pin-31415";
    RunResult traced = run(t.folder, wrong.c_str(), {{"SIGNPROBE_TRACE", "1"}});
    EXPECT_EQ(traced.exit_code, 1) << traced.describe();
    // Only this line is sought, so the calls around it may change without failing the test. The
    // session handle still has to be normalised to match "#1".
    EXPECT_NE(normalised(traced.err)
                  .find("signprobe: trace: libsofthsm2.so: C_Login(session #1, CKU_USER, a PIN of 15 bytes) = "
                        "CKR_PIN_INCORRECT\n"),
              std::string::npos)
        << traced.err;
    for (const std::string* text : {&traced.out, &traced.err}) {
        EXPECT_EQ(text->find(wrong), std::string::npos) << *text;
    }
}

}  // namespace
