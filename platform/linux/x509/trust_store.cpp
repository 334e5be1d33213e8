#include "platform/linux/x509/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/shared/settings.h"

namespace platform {
namespace {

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

}  // namespace

// The bundle is parsed whole when it is read (17 ms for Debian's 144
// authorities, at every run): hence the folder alone where it will do.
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

}  // namespace platform
