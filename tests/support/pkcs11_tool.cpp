/*
 * Drives the pkcs11-tool program on one PKCS#11 module and turns its printed listings into tokens
 * and objects that tests can compare with. Every query goes through run, which builds the command
 * line, applies the optional wrapper and the environment, and throws unless the tool exits with 0.
 * The listing parsers are line-based: a heading opens a new entry, and the indented lines after it
 * fill in the latest one. Reading and signing methods return the tool's standard output as bytes.
 * Nothing is cached, so each call asks the module again.
 */
#include "support/pkcs11_tool.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/openssl_check.h"

namespace sptest {

namespace {

// "  token label        : work" -> "work"; the value of a "name : value"
// or "name: value" line when it starts with `name`.
bool field(const std::string& line, std::string_view name, std::string& value) {
    // `name` includes the line's leading spaces, so only a line indented just so matches. `value`
    // is left as it was whenever the result is false.
    if (line.rfind(name, 0) != 0) return false;
    // The search starts after the name and stops at the first colon, so a value may hold colons
    // itself: "  token label : a:b" gives "a:b".
    std::size_t colon = line.find(':', name.size());
    if (colon == std::string::npos) return false;
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    value = start == std::string::npos ? "" : line.substr(start);
    return true;
}

// Blank lines are kept as empty strings, and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Compares whole words as the tool prints them, so "sign" does not match a longer use that merely
// contains it.
bool PeerObject::may(std::string_view use) const {
    return std::find(usage.begin(), usage.end(), use) != usage.end();
}

Pkcs11Tool::Pkcs11Tool(std::string module, EnvOverrides env, Wrap wrap)
    : module_(std::move(module)), env_(std::move(env)), wrap_(std::move(wrap)) {}

std::string Pkcs11Tool::run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {SIGNPROBE_TEST_PKCS11_TOOL, "--module", module_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The wrapper receives the complete command, program name included, and returns the one to run
    // in its place, for instance inside another namespace. An empty wrapper leaves the command as
    // it is.
    RunResult r = run_process(wrap_ ? wrap_(argv) : argv, env_);
    if (!r.exited || r.exit_code != 0) throw std::runtime_error("pkcs11-tool: " + r.describe());
    return r.out;
}

namespace {

// The tokens of `--list-token-slots`, without their objects.
std::vector<PeerToken> tokens_listed(const std::string& listing) {
    std::vector<PeerToken> tokens;
    std::string value;
    for (const std::string& line : lines_of(listing)) {
        if (line.rfind("Slot ", 0) == 0) {
            // The entry is added before it is known whether the slot holds a usable token; the
            // branches below take it off again if not.
            tokens.emplace_back();
        } else if (tokens.empty()) {
            // Text printed before the first slot heading has no entry to belong to.
            continue;
        } else if (line == "  (empty)") {
            tokens.pop_back();  // a reader without a card
        } else if (field(line, "  token label", value)) {
            tokens.back().label = value;
        } else if (field(line, "  token model", value)) {
            tokens.back().model = value;
        } else if (field(line, "  serial num", value)) {
            tokens.back().serial = value;
        } else if (field(line, "  token flags", value)) {
            // The flags are one comma-separated line, so a search inside it is enough: "login
            // required, token initialized" gives true.
            tokens.back().login_required = value.find("login required") != std::string::npos;
        } else if (field(line, "  token state", value) && value == "uninitialized") {
            tokens.pop_back();  // a slot that lists no token to read
        }
    }
    return tokens;
}

// An object's first line: its kind, and a key's type.
PeerObject object_headed(const std::string& line) {
    PeerObject object;
    if (line.rfind("Certificate Object", 0) == 0) object.kind = PeerObject::Kind::certificate;
    if (line.rfind("Public Key Object", 0) == 0) object.kind = PeerObject::Kind::public_key;
    if (line.rfind("Private Key Object", 0) == 0) object.kind = PeerObject::Kind::private_key;
    // "Private Key Object; RSA", "Public Key Object; EC  EC_POINT 256 bits"
    if (object.kind != PeerObject::Kind::certificate && line.find("; ") != std::string::npos) {
        // Skips the "; " and reads up to the next space, so "EC  EC_POINT 256 bits" leaves just
        // "EC".
        std::istringstream type(line.substr(line.find("; ") + 2));
        type >> object.key_type;
    }
    return object;
}

// The objects of `--list-objects`.
std::vector<PeerObject> objects_listed(const std::string& listing) {
    std::vector<PeerObject> objects;
    std::string value;
    for (const std::string& line : lines_of(listing)) {
        if (line.empty()) continue;
        // Headings start in the first column and attributes are indented, which is all that
        // separates one object from the next.
        if (line[0] != ' ') {
            objects.push_back(object_headed(line));
        } else if (objects.empty()) {
            continue;
        } else if (field(line, "  label", value)) {
            objects.back().label = value;
        } else if (field(line, "  ID", value)) {
            // Records that an ID line was there at all; certificate_value relies on this to choose
            // between ID and label.
            objects.back().has_id = true;
            objects.back().id = from_hex(value);
        } else if (field(line, "  Usage", value)) {
            std::istringstream uses(value);
            // "decrypt, sign" splits at the comma into "decrypt" and " sign"; the leading space is
            // dropped so that may() can compare exactly.
            for (std::string use; std::getline(uses, use, ',');) {
                objects.back().usage.push_back(use.substr(use.find_first_not_of(' ')));
            }
        }
    }
    return objects;
}

}  // namespace

std::vector<PeerToken> Pkcs11Tool::tokens() const {
    // One run lists the tokens, then one more run per token lists its objects, selected by label.
    // No PIN is given, so objects that a token shows only after login do not appear.
    std::vector<PeerToken> tokens = tokens_listed(run({"--list-token-slots"}));
    for (PeerToken& token : tokens)
        token.objects = objects_listed(run({"--token-label", token.label, "--list-objects"}));
    return tokens;
}

PeerToken Pkcs11Tool::token(const std::string& label) const {
    // Lists all tokens and their objects anew on each call and returns the first with this label.
    for (PeerToken& token : tokens()) {
        if (token.label == label) return token;
    }
    throw std::runtime_error("pkcs11-tool lists no token labelled " + label);
}

Bytes Pkcs11Tool::certificate_value(const PeerToken& token, const PeerObject& certificate) const {
    std::vector<std::string> arguments = {"--token-label", token.label, "--read-object", "--type", "cert"};
    // The ID is preferred because labels need not be unique; the label serves only for a
    // certificate listed without an ID.
    if (certificate.has_id) {
        arguments.push_back("--id");
        arguments.push_back(to_hex(certificate.id));
    } else {
        arguments.push_back("--label");
        arguments.push_back(certificate.label);
    }
    return to_bytes(run(arguments));
}

Bytes Pkcs11Tool::public_key_value(const std::string& token_label, const Bytes& id) const {
    return to_bytes(run({"--token-label", token_label, "--read-object", "--type", "pubkey", "--id", to_hex(id)}));
}

// The RSA-PKCS mechanism pads and signs its input but does not hash it, so the SHA-1 digest and
// its DigestInfo wrapping are made here. The result can be checked with verify_sha1_rsa_signature.
Bytes Pkcs11Tool::sign_sha1_rsa(const std::string& token_label, const Bytes& id, const std::string& pin,
                                const std::string& message, const std::filesystem::path& scratch) const {
    // DER of DigestInfo { sha1, NULL }, then the digest.
    Bytes block = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    Bytes digest = sha1(message);
    // The 15 bytes of prefix and the 20 of digest make a block of 35 bytes.
    block.insert(block.end(), digest.begin(), digest.end());
    // The name is fixed, so two signings must not share a scratch folder at the same time.
    std::filesystem::path input = scratch / "pkcs11-tool-sign-input";
    // The size is passed explicitly because the block contains a zero byte, where a C string would
    // end.
    write_binary_file(input, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
    Bytes signature = to_bytes(run({"--token-label", token_label, "--login", "--pin", pin, "--sign", "--mechanism",
                                    "RSA-PKCS", "--id", to_hex(id), "--input-file", input.string()}));
    std::filesystem::remove(input);
    return signature;
}

}  // namespace sptest
