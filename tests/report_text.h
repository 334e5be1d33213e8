// The report's texts, assembled for whole-output comparisons of runs on
// SoftHSM2 tokens, where names, serials and signatures come from the token.
#pragma once

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/signature_block.h"
#include "support/softhsm_fixture.h"

namespace report {

using sptest::Bytes;

inline std::string uri_encode(const std::string& text, bool all) {
    std::string out;
    for (unsigned char c : text) {
        bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain && !all) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

inline std::string container(const std::string& label, const std::string& serial, const Bytes& id) {
    return "pkcs11:token=" + uri_encode(label, false) + ";serial=" + uri_encode(serial, false) +
           ";id=" + uri_encode(std::string(id.begin(), id.end()), true) + ";type=private";
}

// The key-provider lines of a key on a token of any module. Provider type 1
// is an RSA key's; keys of other types have 0.
inline std::string key_lines(const std::string& model, const std::string& label, const std::string& serial,
                             const std::string& module_file, const Bytes& id, int spec, int prov_type = 1) {
    return "Container name = \n  " + container(label, serial, id) + "\nProvider name = \n  " + model + " \"" + label +
           "\" (" + module_file + ")\nProvider type number = \n  " + std::to_string(prov_type) +
           "\nKey spec type number = \n  " + std::to_string(spec) + "\n";
}

inline std::string key_lines(const std::string& label, const std::string& serial, const Bytes& id, int spec,
                             int prov_type = 1) {
    return key_lines("SoftHSM v2", label, serial, "libsofthsm2.so", id, spec, prov_type);
}

inline std::string key_lines(const sptest::Token& token, const Bytes& id, int spec, int prov_type = 1) {
    return key_lines(token.label(), token.serial(), id, spec, prov_type);
}

inline const std::string kNotFound =
    "Erreur en lisant la propriété CERT_KEY_PROV_INFO_PROP_ID\n Erreur = CRYPT_E_NOT_FOUND\n";
inline const std::string kMoreData =
    "Erreur en lisant la propriété CERT_KEY_PROV_INFO_PROP_ID\nerreur = ERROR_MORE_DATA\n";

// Last-error codes as the report prints them: signed decimals of the
// platform's 32-bit codes.
inline constexpr int kBadAlgid = -2146893816;          // NTE_BAD_ALGID
inline constexpr int kBadSignature = -2146893818;      // NTE_BAD_SIGNATURE
inline constexpr int kFail = -2146893792;              // NTE_FAIL
inline constexpr int kNoKey = -2146893811;             // NTE_NO_KEY
inline constexpr int kCancelled = -2146434962;         // SCARD_W_CANCELLED_BY_USER
inline constexpr int kNotAuthenticated = -2146434961;  // SCARD_W_CARD_NOT_AUTHENTICATED
inline constexpr int kBlocked = -2146434964;           // SCARD_W_CHV_BLOCKED
inline constexpr int kRemoved = -2146434967;           // SCARD_W_REMOVED_CARD
inline constexpr int kWrongPin = -2146434965;          // SCARD_W_WRONG_CHV

inline std::string block(const std::string& name, std::size_t size, const std::string& key_part) {
    return "\nNom du certificat : " + name + "\nTaille du certificat : " + std::to_string(size) + "\n" + key_part;
}

inline const std::string kSelect = "dump first lettre (decimal) = 97select the first cert:\n";

// The first-certificate report; spec 0 means no record was read.
inline std::string first(const std::string& name, const std::string& key_part, int spec) {
    std::string out = kSelect + "name = " + name + "\n";
    if (spec == 0) return out;
    out += key_part;
    if (spec == 2) out += "Key spec type = Signature\n";
    if (spec == 1) out += "Key spec type = Key Exchange\n";
    return out;
}

inline std::string pin_lines(int spec) {
    return spec == 1 ? "with CryptSetProvParam PP_KEYEXCHANGE_PIN...\n" : "with CryptSetProvParam PP_SIGNATURE_PIN...\n";
}

inline const std::string kAcquire = "with cryptacquirecertificate...\n";
inline const std::string kHashAndSign = "with createhash...\nwith CryptHashData...\nwith CryptSignHash...\n";

inline const std::string kReferenceList =
    "\nERROR_MORE_DATA = 234"
    "\nERROR_INVALID_HANDLE = 6"
    "\nERROR_INVALID_PARAMETER = 87"
    "\nNTE_NO_MEMORY = -2146893810"
    "\nNTE_BAD_ALGID = -2146893816"
    "\nNTE_BAD_FLAGS = -2146893815"
    "\nNTE_BAD_UID = -2146893823"
    "\nNTE_BAD_HASH = -2146893822"
    "\nNTE_NO_KEY = -2146893811"
    "\nNTE_BAD_KEYSET = -2146893802";

inline std::string signing_failure(int code) {
    return "error while signing hash\nerror num " + std::to_string(code) + "\n" + kReferenceList;
}

inline const std::string kBanner = "\n***\nend\n***\n";

// A run's whole standard error: the diagnostics the case expects, each line
// with its "\n", in order. Lines that every run writes go here, once.
inline std::string run_stderr(const std::string& diagnostics = "") { return diagnostics; }

// What the run prints for a signature whose standard (big-endian) bytes are
// these: the platform hands them back reversed, the run reverses again. Laid
// out by the tests' own account of the block (support/signature_block.h).
inline std::string signature_lines(const Bytes& standard) { return sptest::expected_signature_block(standard); }

// The signature bytes as a report's dump shows them, read the same way;
// empty when the report holds no dump.
inline Bytes dumped_signature(const std::string& report) {
    return sptest::read_signature_dump(report).value_or(Bytes{});
}

// A listing cut into its certificate blocks, sorted: for tokens whose object
// order the test cannot know, the blocks are compared as a whole set.
inline std::vector<std::string> sorted_blocks(const std::string& out) {
    std::string listing = out.substr(0, out.find(kSelect));
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t next = listing.find("\nNom du certificat : ", at + 1);
        if (next == std::string::npos) next = listing.size();
        blocks.push_back(listing.substr(at, next - at));
        at = next;
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

// Runs the built signprobe on the folder's tokens.
inline sptest::RunResult run(const sptest::TokenFolder& folder, const char* pin = nullptr,
                             sptest::EnvOverrides more = {}) {
    sptest::EnvOverrides env = {{"SIGNPROBE_PIN", std::nullopt}};
    if (pin != nullptr) env["SIGNPROBE_PIN"] = pin;
    for (auto& [k, v] : more) env[k] = v;
    return sptest::run_process({SIGNPROBE_BINARY}, sptest::env_overrides(folder.env(), env));
}

}  // namespace report
