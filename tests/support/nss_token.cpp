/*
 * Builds NSS databases by running certutil, openssl and pk12util, and describes them for loading
 * through softoken. The constructor creates the database, so the other methods can count on it,
 * and tool() runs each command and turns a failure into an exception. The database password
 * reaches the tools as a file in work_, outside the database's folder.
 */
#include "support/nss_token.h"

#include <stdexcept>

#include "support/files.h"
#include "support/process.h"

namespace sptest {

std::string softokn_module_path() { return SIGNPROBE_TEST_SOFTOKN_MODULE; }

NssDatabase::NssDatabase(std::filesystem::path folder, std::optional<std::string> password)
    : folder_(std::move(folder)), password_(std::move(password)), work_("nss-work") {
    std::filesystem::create_directories(folder_);
    // The password file stays in work_ after -N has created the database, since
    // password_arguments() names it again in later commands.
    if (password_) {
        write_binary_file(work_.path() / "password", *password_ + "\n");
        tool({"certutil", "-N", "-d", "sql:" + folder_.string(), "-f", (work_.path() / "password").string()});
    } else {
        tool({"certutil", "-N", "-d", "sql:" + folder_.string(), "--empty-password"});
    }
}

std::string NssDatabase::tool(std::vector<std::string> argv) const {
    RunResult r = run_process(argv, ProcessOptions{});
    // A tool must both have exited and returned 0. The message names the program and its first
    // argument, such as "certutil -N".
    if (!r.exited || r.exit_code != 0) {
        throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.describe());
    }
    return r.out;
}

// The caller names the option because the tools differ: certutil takes the password file with -f,
// pk12util with -k. Without a password the list is empty and the command gets no such option.
std::vector<std::string> NssDatabase::password_arguments(const char* option) const {
    if (!password_) return {};
    return {option, (work_.path() / "password").string()};
}

Bytes NssDatabase::generate_self_signed(const std::string& nickname, const std::string& subject) {
    // certutil asks for keyboard noise unless it is given some.
    write_binary_file(work_.path() / "noise", "signprobe test noise for certutil, not secret at all");
    // -x signs the certificate with its own new key.
    std::vector<std::string> argv = {"certutil", "-S",  "-d", "sql:" + folder_.string(), "-n", nickname, "-s",
                                     subject,    "-x",  "-t", "u,u,u",  "-k", "rsa", "-g", "2048",
                                     "-Z",       "SHA256", "-z", (work_.path() / "noise").string()};
    for (const std::string& a : password_arguments("-f")) argv.push_back(a);
    tool(argv);

    // -r makes certutil print the raw DER instead of a readable listing, so standard output is the
    // certificate itself.
    return to_bytes(tool({"certutil", "-L", "-d", "sql:" + folder_.string(), "-n", nickname, "-r"}));
}

void NssDatabase::import_pkcs12(const RsaKey& key, const Bytes& certificate, const std::string& nickname) {
    std::filesystem::path key_pem = work_.path() / "import-key.pem";
    std::filesystem::path cert_der = work_.path() / "import.der";
    std::filesystem::path cert_pem = work_.path() / "import.pem";
    std::filesystem::path p12 = work_.path() / "import.p12";
    write_binary_file(key_pem, key.private_key_pem());
    write_binary_file(cert_der, std::string(certificate.begin(), certificate.end()));
    tool({"openssl", "x509", "-inform", "DER", "-in", cert_der.string(), "-out", cert_pem.string()});
    // -name becomes the nickname pk12util stores the pair under. The pass phrase here must match
    // the one after -W below.
    tool({"openssl", "pkcs12", "-export", "-inkey", key_pem.string(), "-in", cert_pem.string(), "-name", nickname,
          "-out", p12.string(), "-passout", "pass:transfer"});
    std::vector<std::string> argv = {"pk12util", "-i", p12.string(), "-d", "sql:" + folder_.string(), "-W", "transfer"};
    for (const std::string& a : password_arguments("-k")) argv.push_back(a);
    tool(argv);
    // Both files hold the private key, and the database has its own copy by now.
    std::filesystem::remove(key_pem);
    std::filesystem::remove(p12);
}

void NssDatabase::add_certificate(const Bytes& certificate, const std::string& nickname) {
    std::filesystem::path der = work_.path() / "added.der";
    write_binary_file(der, std::string(certificate.begin(), certificate.end()));
    // The trust flags "C,," make the certificate a trusted issuer for TLS servers and leave the
    // e-mail and code-signing fields empty.
    std::vector<std::string> argv = {"certutil", "-A", "-d", "sql:" + folder_.string(), "-n", nickname,
                                     "-t",       "C,,", "-i", der.string()};
    for (const std::string& a : password_arguments("-f")) argv.push_back(a);
    tool(argv);
}

std::string NssDatabase::init_arguments() const {
    // The inner quotes keep a folder name with spaces in one value. noModDB stops softoken from
    // opening a module database.
    return "configdir='sql:" + folder_.string() + "' certPrefix='' keyPrefix='' secmod='' flags=readOnly,noModDB";
}

std::vector<std::string> NssDatabase::module_lines() const {
    // p11-kit hands the x-init-reserved text to the module's C_Initialize, which is how softoken
    // learns the folder.
    return {"module: " + softokn_module_path(), "x-init-reserved: " + init_arguments()};
}

}  // namespace sptest
