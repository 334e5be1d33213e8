// pkcs11-tool (OpenSC), the peer whose view of a token signprobe's listing
// is compared with: its slot and object listings, read back as data.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/bytes.h"

namespace sptest {

struct PeerObject {
    enum class Kind { certificate, public_key, private_key, other };
    Kind kind = Kind::other;
    std::string key_type;  // keys: "RSA", "EC", ... as listed
    std::string label;
    bool has_id = false;
    Bytes id;
    std::vector<std::string> usage;  // "decrypt", "sign", ... as listed

    bool may(std::string_view use) const;
};

struct PeerToken {
    std::string label;
    std::string model;
    std::string serial;
    bool login_required = false;
    std::vector<PeerObject> objects;  // in pkcs11-tool's order
};

class Pkcs11Tool {
public:
    // Wraps an argv into the command that runs it (e.g. ModuleConfig::isolated).
    using Wrap = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

    // pkcs11-tool on `module`, with `env` for every run.
    explicit Pkcs11Tool(std::string module, EnvOverrides env = {}, Wrap wrap = {});

    // The tool's output for these arguments (after --module); throws when it fails.
    std::string run(const std::vector<std::string>& arguments) const;

    // Tokens in slot order, objects as seen without login.
    std::vector<PeerToken> tokens() const;
    PeerToken token(const std::string& label) const;
    // The DER value of a certificate of that token.
    Bytes certificate_value(const PeerToken& token, const PeerObject& certificate) const;
    // The SubjectPublicKeyInfo (DER) of the public key with this id.
    Bytes public_key_value(const std::string& token_label, const Bytes& id) const;
    // The token's PKCS#1 v1.5 signature of SHA-1(message) with the private
    // key of this id, logged in with the PIN (CKM_RSA_PKCS over the
    // DigestInfo, which every RSA token offers). `scratch` holds the input.
    Bytes sign_sha1_rsa(const std::string& token_label, const Bytes& id, const std::string& pin,
                        const std::string& message, const std::filesystem::path& scratch) const;

private:
    std::string module_;
    EnvOverrides env_;
    Wrap wrap_;
};

}  // namespace sptest
