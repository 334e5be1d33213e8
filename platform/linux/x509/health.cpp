#include "platform/linux/x509/health.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x509/name.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"

namespace platform {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const std::vector<BYTE>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

bool seconds_of(const ASN1_TIME* time, std::int64_t& seconds) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    seconds = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

std::string name_key(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(name, &der);
    if (length <= 0) return {};
    std::string key(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return key;
}

// How many certificates a PEM bundle holds; -1 when it cannot be read.
long certificates_in_bundle(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    long count = 0;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + begin.size())) ++count;
    return count;
}

// How many hashed links (8 hex digits, a dot, a number) a folder holds.
long hashed_links_in(const char* folder) {
    std::error_code error;
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        bool hashed = name.size() > 9 && name[8] == '.' &&
                      std::all_of(name.begin(), name.begin() + 8,
                                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
                      std::all_of(name.begin() + 9, name.end(),
                                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
        if (hashed) ++count;
    }
    return error ? -1 : count;
}

// Whether the folder of hashed links alone answers as the bundle and the
// folder together do: the bundle lies in the folder and holds as many
// certificates as the folder has links, as update-ca-certificates writes
// them, a link for each certificate of the bundle.
bool folder_covers_bundle(const std::string& file, const std::string& folder) {
    if (file.empty() || folder.empty() || folder.find(':') != std::string::npos) return false;
    std::error_code error;
    std::filesystem::path in = std::filesystem::canonical(file, error).parent_path();
    if (error || in != std::filesystem::canonical(folder, error) || error) return false;
    long links = hashed_links_in(folder.c_str());
    return links > 0 && links == certificates_in_bundle(file.c_str());
}

// OpenSSL's trust store, made once: its folder of hashed links, looked up by
// name as a chain needs them, and its bundle file, read and parsed whole
// (17 ms for Debian's 144 authorities, at every run): the folder alone where
// it covers the bundle.
X509_STORE* trust_store() {
    static X509_STORE* store = [] {
        std::string file = settings::openssl_trust_file().value_or(X509_get_default_cert_file());
        std::string folder = settings::openssl_trust_folder().value_or(X509_get_default_cert_dir());
        if (folder_covers_bundle(file, folder)) {
            X509_STORE* s = X509_STORE_new();
            X509_LOOKUP* lookup = s == nullptr ? nullptr : X509_STORE_add_lookup(s, X509_LOOKUP_hash_dir());
            if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) == 1) return s;
            X509_STORE_free(s);
        }
        X509_STORE* s = X509_STORE_new();
        if (s != nullptr && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
        return s;
    }();
    return store;
}

// One DER element of der[at, limit): where it starts, where its contents
// start, and where it ends; false when it is not DER or runs past `limit`.
struct Element {
    BYTE tag = 0;
    std::size_t start = 0, content = 0, end = 0;
};

bool element_at(const std::vector<BYTE>& der, std::size_t at, std::size_t limit, Element& e) {
    if (limit > der.size() || at >= limit || limit - at < 2 || (der[at] & 0x1F) == 0x1F) return false;
    std::size_t p = at + 2, length = der[at + 1];
    if ((length & 0x80) != 0) {
        std::size_t bytes = length & 0x7F;
        // No indefinite length in DER, and none longer than a size.
        if (bytes == 0 || bytes > sizeof(std::size_t) || bytes > limit - p) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | der[p++];
    }
    if (length > limit - p) return false;
    e = {der[at], at, p, p + length};
    return true;
}

// The DER of a certificate's subject name, found without parsing the rest:
// after the version, serial, signature algorithm, issuer and validity of
// its tbsCertificate. Empty when the certificate is not laid out so.
std::string_view subject_der(const std::vector<BYTE>& der) {
    constexpr BYTE SEQUENCE = 0x30, VERSION = 0xA0;
    Element certificate, tbs, e;
    if (!element_at(der, 0, der.size(), certificate) || certificate.tag != SEQUENCE) return {};
    if (!element_at(der, certificate.content, certificate.end, tbs) || tbs.tag != SEQUENCE) return {};
    std::size_t at = tbs.content;
    if (!element_at(der, at, tbs.end, e)) return {};
    if (e.tag == VERSION) at = e.end;
    for (int skipped = 0; skipped < 4; ++skipped) {
        if (!element_at(der, at, tbs.end, e)) return {};
        at = e.end;
    }
    if (!element_at(der, at, tbs.end, e) || e.tag != SEQUENCE) return {};
    return {reinterpret_cast<const char*>(der.data() + e.start), e.end - e.start};
}

// The CA certificates on x's token whose subject is this name. Only those
// whose subject's bytes are the name's are parsed: a token of many
// certificates, all issued by the one authority looked for, costs a walk
// through each one's first fields, not a parse.
void authorities_named(const Certificate& certificate, const std::string& name, std::vector<X509Ptr>& found) {
    auto consider = [&](const std::vector<BYTE>& der) {
        if (name.empty() || subject_der(der) != name) return;
        X509Ptr x = parse(der);
        if (!x || X509_check_ca(x.get()) == 0 || name_key(X509_get_subject_name(x.get())) != name) return;
        found.push_back(std::move(x));
    };
    for (const auto& der : certificate.token->authorities) consider(der);
    for (const auto& other : certificate.store->certificates) {
        if (other->token == certificate.token && other.get() != &certificate) consider(other->value);
    }
}

// The token's CA certificates on the path from x up its issuers, held in
// `held` for as long as the stack is used.
STACK_OF(X509)* intermediates_for(const Certificate& certificate, X509* x, std::vector<X509Ptr>& held) {
    STACK_OF(X509)* path = sk_X509_new_null();
    if (path == nullptr) return nullptr;
    X509* current = x;
    std::vector<std::string> visited;
    for (int depth = 0; depth < 10 && current != nullptr; ++depth) {
        if (X509_check_issued(current, current) == X509_V_OK) break;
        std::string issuer = name_key(X509_get_issuer_name(current));
        if (std::find(visited.begin(), visited.end(), issuer) != visited.end()) break;
        visited.push_back(issuer);
        std::size_t first = held.size();
        authorities_named(certificate, issuer, held);
        for (std::size_t i = first; i < held.size(); ++i) sk_X509_push(path, held[i].get());
        current = held.size() > first ? held[first].get() : nullptr;
    }
    return path;
}

void read_chain(const Certificate& certificate, X509* x, CertificateFacts& facts) {
    X509_STORE* store = trust_store();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (store == nullptr || context == nullptr) {
        X509_STORE_CTX_free(context);
        return;
    }
    std::vector<X509Ptr> held;
    STACK_OF(X509)* path = intermediates_for(certificate, x, held);
    if (X509_STORE_CTX_init(context, store, x, path) == 1) {
        // Validity is a finding of its own: the chain is judged apart from it.
        X509_STORE_CTX_set_flags(context, X509_V_FLAG_NO_CHECK_TIME);
        if (X509_verify_cert(context) == 1) {
            facts.chain = CertificateFacts::Chain::trusted;
        } else {
            facts.chain = CertificateFacts::Chain::untrusted;
            facts.chain_problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
        }
    }
    X509_STORE_CTX_free(context);
    sk_X509_free(path);
    ERR_clear_error();
}

}  // namespace

bool read_certificate_health(const Certificate& certificate, CertificateFacts& facts) {
    facts.token = text::printable_utf8(certificate.token->label);
    X509Ptr x = parse(certificate.value);
    if (!x) {
        // Its token is still known; nothing else is.
        ERR_clear_error();
        return true;
    }
    facts.validity_known = seconds_of(X509_get0_notBefore(x.get()), facts.not_before) &&
                           seconds_of(X509_get0_notAfter(x.get()), facts.not_after);
    std::uint32_t flags = X509_get_extension_flags(x.get());
    facts.key_usage_present = (flags & EXFLAG_KUSAGE) != 0;
    if (facts.key_usage_present) {
        std::uint32_t usage = X509_get_key_usage(x.get());
        facts.digital_signature = (usage & KU_DIGITAL_SIGNATURE) != 0;
        facts.non_repudiation = (usage & KU_NON_REPUDIATION) != 0;
    }
    facts.issuer = text::printable_utf8(issuer_display_name(x.get()));
    facts.self_issued = X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(x.get())) == 0;
    read_chain(certificate, x.get(), facts);
    return true;
}

}  // namespace platform
