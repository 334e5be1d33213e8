// The report signprobe must print for tokens of any module, built from what
// pkcs11-tool, the peer, lists on the same tokens: certificates in its
// order, names from its labels, sizes from the values it reads, and key
// lines where it shows a key under a certificate's id. The key spec and
// provider type on those lines are the test's own word on the key it made,
// never worked out from the key's attributes: a wrong rule in the program
// cannot pass in the expected report too.
#pragma once

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "report_text.h"
#include "support/openssl_owners.h"
#include "support/pkcs11_tool.h"

namespace report {

// How the test made a certificate's key, as the report must show it.
struct MadeKey {
    int spec;           // 1: may decrypt or unwrap (EC: derive), 2: signs only
    int provider_type;  // 1 for an RSA key, else 0
};
// The test's word on the key under the certificate of that name and DER;
// nothing for a certificate the test put no key beside.
using MadeKeys =
    std::function<std::optional<MadeKey>(const std::string& certificate_name, const sptest::Bytes& certificate)>;
inline std::optional<MadeKey> no_keys(const std::string&, const sptest::Bytes&) { return std::nullopt; }

class PeerListing {
public:
    // Appends the certificates of `token`, as `tool` sees it before login;
    // `module_file` is the base name signprobe shows for its module. A key
    // shown under a certificate the test did not say it made a key for is
    // the test's mistake, thrown as one.
    void add(const sptest::Pkcs11Tool& tool, const sptest::PeerToken& token, const std::string& module_file,
             const MadeKeys& made) {
        using Kind = sptest::PeerObject::Kind;
        for (const sptest::PeerObject& object : token.objects) {
            if (object.kind != Kind::certificate) continue;
            Entry entry;
            entry.id = object.id;
            entry.value = tool.certificate_value(token, object);
            entry.name = object.label.empty() ? common_name(entry.value) : object.label;
            const sptest::PeerObject* key = object.has_id ? key_for(token, object.id) : nullptr;
            if (key != nullptr) {
                std::optional<MadeKey> made_key = made(entry.name, entry.value);
                if (!made_key) throw std::logic_error("the test made no key for \"" + entry.name + "\"");
                entry.spec = made_key->spec;
                entry.key_part = key_lines(token.model, token.label, token.serial, module_file, object.id, entry.spec,
                                           made_key->provider_type);
            }
            entries_.push_back(std::move(entry));
        }
    }

    std::size_t size() const { return entries_.size(); }
    const std::string& name(std::size_t i) const { return entries_.at(i).name; }
    const sptest::Bytes& value(std::size_t i) const { return entries_.at(i).value; }
    const sptest::Bytes& id(std::size_t i) const { return entries_.at(i).id; }
    int spec(std::size_t i) const { return entries_.at(i).spec; }

    // The listing of that certificate alone: what a run whose choice of
    // certificates leaves only it must print.
    PeerListing only(std::size_t i) const {
        PeerListing one;
        one.entries_.push_back(entries_.at(i));
        return one;
    }

    // Every certificate's block.
    std::string listing() const {
        std::string out;
        for (const Entry& e : entries_) out += block(e.name, e.value.size(), e.spec ? e.key_part : kNotFound);
        return out;
    }
    // The listing and the first certificate's report, up to the acquisition.
    std::string head() const {
        const Entry& e = entries_.at(0);
        return listing() + first(e.name, e.key_part, e.spec) + kAcquire;
    }

private:
    struct Entry {
        std::string name;
        sptest::Bytes id;
        sptest::Bytes value;
        std::string key_part;
        int spec = 0;  // 0: no key pair shown
    };

    // A private key with that id, else, on a token that hides private keys
    // until the login, a public key standing for it.
    static const sptest::PeerObject* key_for(const sptest::PeerToken& token, const sptest::Bytes& id) {
        using Kind = sptest::PeerObject::Kind;
        const sptest::PeerObject* found = nullptr;
        for (const sptest::PeerObject& o : token.objects) {
            if (!o.has_id || o.id != id) continue;
            if (o.kind == Kind::private_key) return &o;
            if (o.kind == Kind::public_key && token.login_required && found == nullptr) found = &o;
        }
        return found;
    }

    static std::string common_name(const sptest::Bytes& der) {
        sptest::X509Owner x509 = sptest::parse_x509(der);
        std::string name;
        char text[256] = {};
        if (x509 != nullptr &&
            X509_NAME_get_text_by_NID(X509_get_subject_name(x509.get()), NID_commonName, text, sizeof text) > 0) {
            name = text;
        }
        return name;
    }

    std::vector<Entry> entries_;
};

// For the fixtures of modules made by their own tools (OpencryptokiToken,
// TpmToken): the listing pkcs11-tool gives of the fixture's token, and the
// built signprobe run on it with the PIN, or without one.
template <typename ModuleToken>
PeerListing peer_listing(const ModuleToken& token, const MadeKeys& made) {
    PeerListing listing;
    listing.add(token.tool(), token.peer(), std::filesystem::path(ModuleToken::module_path()).filename(), made);
    return listing;
}

template <typename ModuleToken>
sptest::RunResult run_on(const ModuleToken& token, const std::optional<std::string>& pin) {
    return sptest::run_process({SIGNPROBE_BINARY}, sptest::env_overrides(token.env(), {{"SIGNPROBE_PIN", pin}}));
}

}  // namespace report
