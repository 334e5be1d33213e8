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

// ---- standard error ------------------------------------------------------
// Every run's whole standard error is compared: the platform's lines as the
// run goes, then, for the certificate tested, its health lines, what to do
// next, and the verdict line that ends every run.

// "signprobe: <text>\n" for each text.
inline std::string err_lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += "signprobe: " + text + "\n";
    return out;
}

// Why OpenSSL finds no chain to a trust anchor of this machine: no test
// certificate's issuer is one.
inline const std::string kSelfSigned = "self-signed certificate";
inline const std::string kNoLocalIssuer = "unable to get local issuer certificate";

// A finding on the certificate tested: its own line, the words the
// verdict names it by, its reason in the JSON report, and what to do about
// it (a line after the failure's own what-next lines), if anything. The
// issuer is the certificate's own name where it is self-signed.
struct Finding {
    std::string line;
    std::string words;
    std::string reason;
    std::string next;
};
// The issuer of a self-signed certificate, for the helpers below.
inline const std::string kSelfSigner = "(self-signed)";
inline std::string issuer_words(const std::string& issuer) {
    if (issuer == kSelfSigner) return "whoever made it (it is self-signed)";
    return issuer.empty() ? "its issuer" : "its issuer, \"" + issuer + "\"";
}
inline Finding expired(const std::string& name, const std::string& date, const std::string& issuer) {
    return {"the certificate \"" + name + "\" expired on " + date, "the certificate expired on " + date, "expired",
            "renew the certificate \"" + name + "\" with " + issuer_words(issuer)};
}
inline Finding not_yet_valid(const std::string& name, const std::string& date, const std::string& issuer) {
    return {"the certificate \"" + name + "\" is not valid before " + date,
            "the certificate is not valid before " + date, "not_yet_valid",
            "the certificate \"" + name + "\" is valid from " + date +
                ": check this machine's clock, or ask for one valid now from " + issuer_words(issuer)};
}
inline Finding no_signing_usage(const std::string& name) {
    return {"the certificate \"" + name +
                "\"'s key usage has neither digitalSignature nor nonRepudiation: its key is not meant to sign",
            "the certificate's key usage does not allow signatures", "key_usage", ""};
}
// Where a trust anchor goes on Debian.
inline const std::string kAnchorPlace =
    "goes in /usr/local/share/ca-certificates (as a .crt file), then run update-ca-certificates";
inline Finding unchained(const std::string& name, const std::string& why, const std::string& issuer) {
    return {"the certificate \"" + name + "\" does not chain to a trust anchor of this machine (" + why + ")",
            "the certificate does not chain to a trust anchor of this machine", "untrusted",
            "the authority \"" + issuer +
                "\" is not a trust anchor of this machine: if it is one to trust, its root "
                "certificate " +
                kAnchorPlace};
}
// A self-signed certificate: its own authority.
inline Finding unchained(const std::string& name) {
    Finding finding = unchained(name, kSelfSigned, name);
    finding.next = "the certificate \"" + name + "\" is its own authority: if it is one to trust, it " + kAnchorPlace;
    return finding;
}

// No CRL in the trust folder and, by default, no URL in the certificate to
// ask: the revocation of a chain that reaches an anchor is unknown.
inline const std::string kNamesNoUrl = "it names no OCSP responder or CRL distribution point";
inline Finding revocation_unknown(const std::string& name, const std::string& trust_folder,
                                  const std::string& then = kNamesNoUrl) {
    return {"the certificate \"" + name + "\": revocation unknown: no CRL or OCSP answer (trust folder " +
                trust_folder + ": no CRL; " + then + ")",
            "its revocation is unknown", "revocation_unknown"};
}

inline const std::string kSignedWords = "signed, and the signature verifies with the certificate";

// The certificate a run tested, as its verdict names it: by default one of
// the tests' self-signed certificates, whose only finding is that no anchor
// of this machine vouches for it.
struct Tested {
    std::string name;
    std::string token;  // empty: a platform that names no token
    std::vector<Finding> findings;
    std::string provider;  // named instead of a token, where there is none

    Tested(std::string certificate, std::string token_label)
        : name(std::move(certificate)), token(std::move(token_label)), findings{unchained(name)} {}
    Tested(std::string certificate, std::string token_label, std::vector<Finding> found)
        : name(std::move(certificate)), token(std::move(token_label)), findings(std::move(found)) {}

    std::string title() const {
        std::string out = "\"" + name + "\"";
        if (!token.empty()) out += " on token \"" + token + "\"";
        if (token.empty() && !provider.empty()) out += " with provider \"" + provider + "\"";
        return out;
    }
    // A line without words finds nothing wrong (a certificate not revoked):
    // said before the verdict, not in it.
    std::vector<std::string> found() const {
        std::vector<std::string> words;
        for (const auto& finding : findings) {
            if (!finding.words.empty()) words.push_back(finding.words);
        }
        return words;
    }
    std::string listed() const {
        std::vector<std::string> words = found();
        std::string out;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
            out += words[i];
        }
        return out;
    }
    // The health lines, what to do next about the failure, then about each
    // finding.
    std::string finding_lines(const std::vector<std::string>& next) const {
        std::vector<std::string> lines;
        for (const auto& finding : findings) lines.push_back(finding.line);
        lines.insert(lines.end(), next.begin(), next.end());
        for (const auto& finding : findings) {
            if (!finding.next.empty()) lines.push_back(finding.next);
        }
        return err_lines(lines);
    }

    // The verdict's words (its line after "verdict: ") for a run that signed.
    std::string signed_words(const std::string& verified = kSignedWords) const {
        std::string outcome = verified;
        if (!found().empty()) outcome += ", but " + listed();
        return title() + ": " + outcome;
    }
    // The verdict's words for a run that did not sign, for this reason.
    std::string not_signed_words(const std::string& reason) const {
        std::string outcome = "not signed: " + reason;
        if (!found().empty()) outcome += "; also, " + listed();
        return title() + ": " + outcome;
    }
    // The end of a run that signed.
    std::string signed_ok(const std::string& verified = kSignedWords) const {
        return finding_lines({}) + err_lines({"verdict: " + signed_words(verified)});
    }
    // The end of a run whose PIN the token refused (these words), with what
    // the token says of the tries left (empty: nothing).
    std::string wrong_pin_end(const std::string& words, const std::string& tries) const;
    // The end of a run that did not sign, for this reason, with the lines
    // that say what to do next.
    std::string not_signed(const std::string& reason, const std::vector<std::string>& next = {}) const {
        return finding_lines(next) + err_lines({"verdict: " + not_signed_words(reason)});
    }
};

// --all: the line that ends a run of several tests, after each one's own
// verdict: how many signed, and the titles of those that did not.
inline std::string several_verdict(std::size_t tested, const std::vector<std::string>& failed_titles) {
    std::string words =
        std::to_string(tested - failed_titles.size()) + " of " + std::to_string(tested) + " tested certificates signed";
    if (!failed_titles.empty()) {
        words += "; " + std::to_string(failed_titles.size()) + " failed: ";
        for (std::size_t i = 0; i < failed_titles.size(); ++i) {
            if (i > 0) words += i + 1 == failed_titles.size() ? " and " : ", ";
            words += failed_titles[i];
        }
    }
    return err_lines({"verdict: " + words});
}

// The end of a run that found nothing to test.
inline std::string nothing_tested(const std::string& why) { return err_lines({"verdict: nothing tested: " + why}); }
inline const std::string kEmptyStoreWords = "nothing tested: the store holds no certificate";
inline const std::string kEmptyStoreVerdict = err_lines({"verdict: " + kEmptyStoreWords});
// A code as the verdict names it: "NTE_FAIL, error -2146893792".
inline std::string named(const std::string& name, int code) { return name + ", error " + std::to_string(code); }
inline std::string store_not_opened_words(const std::string& code) {
    return "nothing tested: the store could not be opened (" + code + ")";
}
inline std::string store_not_opened(const std::string& code) {
    return err_lines({"verdict: " + store_not_opened_words(code)});
}

// The reasons of the verdict, as the failures of the run tests give them.
inline const std::string kNoPinNoTerminal =
    "no PIN given (SIGNPROBE_PIN is unset and there is no terminal to ask on)";
inline const std::string kNoPinEmpty = "no PIN given (SIGNPROBE_PIN is empty)";
inline const std::string kNoPinPrompt = "no PIN given (the answer at the prompt was empty)";
// --all: a token's further certificates after it refused the PIN.
inline const std::string kRefusedEarlier =
    "the PIN was refused at this token's earlier certificate and is not presented again";
inline const std::string kPipedPinNext =
    "to present the PIN, set SIGNPROBE_PIN, run signprobe at a terminal, or pipe it on standard input with "
    "--pin-stdin";
inline std::string answered(const std::string& words, const std::string& result) {
    return words + " (the token answered " + result + ")";
}
inline const std::string kNoKeyAfterLogin =
    "no private key: after the login the token shows no key with the certificate's id";
inline const std::string kNoKeyWords = "no private key with the certificate";
inline const std::string kOtherKey = "the signature does not match the certificate";
inline const std::string kBadAlgidWords = "the key is of a type signprobe does not sign with";
inline const std::string kTooLongWords = "the signature would be longer than the run's 1000 bytes";
inline const std::string kRemovedWords = "the token was removed";
inline std::string unblock(const std::string& token) {
    return "the PIN of \"" + token +
           "\" is unblocked by whoever holds its PUK or SO PIN (for a card OpenSC reads: pkcs11-tool --unlock-pin; "
           "for a PIV card: yubico-piv-tool -a unblock-pin), else at its issuer's desk";
}
// What to do after a wrong PIN that did not lock it: where the PIN comes
// from, and the tries the token says are left.
inline const std::string kFewTries = "few tries are left before it locks";
inline const std::string kOneTry = "1 try is left: one more wrong PIN locks it";
inline std::string tries_are_left(int tries) { return std::to_string(tries) + " tries are left before it locks"; }
inline std::string check_pin(const std::string& token, const std::string& tries) {
    std::string whose = token.empty() ? "the PIN" : "the PIN of \"" + token + "\"";
    return whose + " is the one its issuer gave (or whoever set the token up); " +
           (tries.empty() ? "the token does not say how many tries are left" : "the token says " + tries);
}
// The platform's line at NTE_BAD_SIGNATURE, for a token seen through this module file.
inline std::string other_key_line(const std::string& module_file, const std::string& token) {
    return "signprobe: PKCS#11 module " + module_file + ": token \"" + token +
           "\": the key under the certificate's id is not the certificate's: its signature does not verify with the "
           "certificate's public key\n";
}

inline std::string Tested::wrong_pin_end(const std::string& words, const std::string& tries) const {
    return not_signed(answered(words, "CKR_PIN_INCORRECT"), {check_pin(token, tries)});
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
