// NSS databases for tests, made with NSS's own tools (certutil, pk12util)
// exactly as a user's browser or mail program leaves them, and read back
// through NSS's softoken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/bytes.h"
#include "support/certificates.h"

namespace sptest {

// Path of NSS's softoken, libsoftokn3.so, found when the build was configured.
std::string softokn_module_path();

// The label and model NSS's softoken gives the token of a database.
inline constexpr const char* kNssDatabaseToken = "NSS Certificate DB";
inline constexpr const char* kNssTokenModel = "NSS 3";

class NssDatabase {
public:
    // Creates a database in sql: format in `folder` (created when missing),
    // protected by `password`, or with an empty password when there is none.
    NssDatabase(std::filesystem::path folder, std::optional<std::string> password);

    const std::filesystem::path& folder() const { return folder_; }
    const std::optional<std::string>& password() const { return password_; }

    // A key pair made by NSS and a self-signed certificate for it (certutil
    // -S). Returns the certificate's DER.
    Bytes generate_self_signed(const std::string& nickname, const std::string& subject);
    // An OpenSSL key and its certificate, imported as PKCS#12 (pk12util).
    void import_pkcs12(const RsaKey& key, const Bytes& certificate, const std::string& nickname);
    // A certificate without its key (certutil -A), such as a CA's.
    void add_certificate(const Bytes& certificate, const std::string& nickname);

    // The softoken's init arguments for this database, read-only.
    std::string init_arguments() const;
    // The lines of a p11-kit module file that opens this database.
    std::vector<std::string> module_lines() const;

private:
    // Runs one of the tools; its standard output, or throws when it fails.
    std::string tool(std::vector<std::string> argv) const;
    std::vector<std::string> password_arguments(const char* option) const;

    std::filesystem::path folder_;
    std::optional<std::string> password_;
    TempFolder work_;  // password file, noise, PKCS#12 files: not in the database's folder
};

}  // namespace sptest
