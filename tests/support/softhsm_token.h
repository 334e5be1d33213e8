// SoftHSM2 tokens for tests: each TokenFolder is a private token directory
// with its own softhsm2.conf, and everything in it is written through the
// module's own PKCS#11 interface, so what the tests read back is exactly what
// a real token would hand out.
//
// The module is initialised only for the duration of one fixture call and
// finalised again before it returns: the code under test may load the same
// module in the same process (through p11-kit) and must find it untouched.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/certificates.h"
#include "support/temp_folder.h"

namespace sptest {

// Path of libsofthsm2.so, as scripts/softhsm-module found it when the build
// was configured.
std::string softhsm_module_path();

// One PKCS#11 attribute with its value held by value. The helpers encode the
// value the way the attribute's type expects it (CK_BBOOL, CK_ULONG, bytes).
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};
Attribute attr_bool(CK_ATTRIBUTE_TYPE type, bool value);
Attribute attr_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Attribute attr_bytes(CK_ATTRIBUTE_TYPE type, Bytes value);
Attribute attr_text(CK_ATTRIBUTE_TYPE type, std::string_view value);

// "C_CreateObject failed: CKR 0x000000D0 (CKR_TEMPLATE_INCOMPLETE)"
std::string describe_ckr(std::string_view call, CK_RV rv);

struct RsaKeyOptions {
    bool decrypt = true;   // CKA_DECRYPT on the private key, CKA_ENCRYPT on the public
    bool unwrap = false;   // CKA_UNWRAP on the private key
    bool wrap = false;     // CKA_WRAP on the public key
    bool sign = true;      // CKA_SIGN on the private key, CKA_VERIFY on the public
    bool private_key_is_private = true;  // CKA_PRIVATE: SoftHSM hides it before login
    bool with_public_key = true;
    bool with_private_key = true;
    std::optional<std::string> label;  // CKA_LABEL of both key objects; none when unset
    // Appended to (or, for a type already present, replacing) the templates.
    std::vector<Attribute> extra_private_attributes;
    std::vector<Attribute> extra_public_attributes;
};

class TokenFolder;

// A session on one token, handed to Token::with_session.
struct Session {
    CK_FUNCTION_LIST* functions;
    CK_SESSION_HANDLE handle;
    CK_SLOT_ID slot;  // valid for this session only: SoftHSM renumbers slots

    CK_OBJECT_HANDLE create(const std::vector<Attribute>& attributes) const;
    std::vector<CK_OBJECT_HANDLE> find(const std::vector<Attribute>& match) const;
    // Throws when the attribute cannot be read.
    Bytes get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
};

class Token {
public:
    const std::string& label() const { return label_; }
    const std::string& serial() const { return serial_; }  // trailing spaces trimmed
    const std::string& so_pin() const { return so_pin_; }
    const std::string& user_pin() const { return user_pin_; }
    const TokenFolder& folder() const { return *folder_; }

    // Generates a key with OpenSSL and imports its halves under `id`.
    RsaKey add_rsa_key_pair(const Bytes& id, unsigned bits = 2048,
                            const RsaKeyOptions& options = {});
    // Imports an existing key (a second copy, a key that does not match a
    // certificate, the shared 8192-bit key...).
    void import_rsa_key_pair(const RsaKey& key, const Bytes& id,
                             const RsaKeyOptions& options = {});

    // Initialises the module for this folder, finds this token by serial,
    // opens a read-write session (logged in as user unless `login` is false),
    // runs `work`, and closes and finalises everything again.
    void with_session(const std::function<void(const Session&)>& work, bool login = true);

    // Number of objects visible in a fresh session (optionally of one class).
    std::size_t count_objects(std::optional<CK_OBJECT_CLASS> object_class = std::nullopt,
                              bool login = true);

private:
    friend class TokenFolder;
    Token(const TokenFolder* folder, std::string label, std::string serial,
          std::string so_pin, std::string user_pin);

    const TokenFolder* folder_;
    std::string label_;
    std::string serial_;
    std::string so_pin_;
    std::string user_pin_;
};

// A temporary SoftHSM2 token directory, removed with everything in it by the
// destructor (kept when SIGNPROBE_TEST_KEEP_TOKENS is set, for debugging).
// Tokens refer to their folder: keep the folder alive longer than them.
class TokenFolder {
public:
    // disk: under $TMPDIR (or /tmp). memory: under /dev/shm when it is
    // writable, else as disk. SoftHSM rewrites an object's file once per
    // attribute, which on ext4 costs about 5 ms per object (0.3 ms on tmpfs):
    // use memory for folders with thousands of objects.
    enum class Storage { disk, memory };

    explicit TokenFolder(Storage storage = Storage::disk);

    const std::filesystem::path& path() const { return folder_.path(); }
    const std::filesystem::path& conf_path() const { return conf_path_; }

    // What a child signprobe needs to see exactly the tokens of this folder:
    // SOFTHSM2_CONF and SIGNPROBE_MODULE.
    std::map<std::string, std::string> env() const;

    // Initialises the first free slot as a new token and sets its user PIN.
    // The label is padded to 32 bytes; longer labels are refused.
    Token add_token(const std::string& label, const std::string& so_pin = "12345678",
                    const std::string& user_pin = "1234");

    // Writes `content` to <path>/<name> and returns the full path.
    std::filesystem::path write_file(std::string_view name, std::string_view content) const;

private:
    TempFolder folder_;
    std::filesystem::path conf_path_;
};

// A certificate object. `label` unset: no CKA_LABEL at all. `subject` unset:
// the subject of `value` when it parses as a certificate, else the DER of an
// empty name. CKA_ISSUER and CKA_SERIAL_NUMBER are added when `value` parses.
struct CertificateObject {
    std::optional<std::string> label;  // raw bytes: any length, any encoding, NULs
    Bytes id;
    Bytes value;
    std::optional<Bytes> subject;
    bool is_private = false;
    std::vector<Attribute> extra_attributes;  // appended last, replacing same types
};

void add_certificate(Token& token, const std::optional<std::string>& label, const Bytes& id,
                     const Bytes& value);
void add_certificate(Token& token, const CertificateObject& certificate);

// Any object, exactly as given (no attributes added), in a logged-in session.
void add_raw_object(Token& token, const std::vector<Attribute>& attributes);
// Several, in one logged-in session.
void add_raw_objects(Token& token, const std::vector<std::vector<Attribute>>& objects);

// A key object's attributes: its class and key type, CKA_TOKEN, CKA_PRIVATE
// and CKA_ID, then `more`.
std::vector<Attribute> key_object(CK_OBJECT_CLASS object_class, CK_KEY_TYPE key_type, bool is_private,
                                  const Bytes& id, const std::vector<Attribute>& more);

// Writes n certificate objects in one session; make(i) describes the i-th.
void add_certificates_bulk(Token& token, std::size_t n,
                           const std::function<CertificateObject(std::size_t)>& make);
// n copies of `value`, labelled "cert-00000", "cert-00001"..., with the
// 4-byte big-endian index as CKA_ID.
void add_certificates_bulk(Token& token, std::size_t n, const Bytes& value);

// The attributes add_certificate would write, for tests that need to tweak
// them before handing them to add_raw_object.
std::vector<Attribute> certificate_attributes(const CertificateObject& certificate);

}  // namespace sptest
