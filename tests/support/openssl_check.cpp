#include "support/openssl_check.h"

#include "support/process.h"

#include <openssl/x509.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace sptest {

bool verify_sha1_rsa_signature(EVP_PKEY* public_key, std::string_view message,
                               const std::vector<unsigned char>& signature) {
    if (public_key == nullptr || EVP_PKEY_get_base_id(public_key) != EVP_PKEY_RSA) {
        throw std::runtime_error("verify_sha1_rsa_signature: not an RSA key");
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, public_key) != 1) {
        throw std::runtime_error("EVP_DigestVerifyInit failed");
    }
    int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    return rc == 1;
}

bool verify_sha1_rsa_signature(const std::vector<unsigned char>& certificate_der,
                               std::string_view message,
                               const std::vector<unsigned char>& signature) {
    const unsigned char* p = certificate_der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())), X509_free);
    if (!cert) {
        throw std::runtime_error("verify_sha1_rsa_signature: certificate does not parse");
    }
    return verify_sha1_rsa_signature(X509_get0_pubkey(cert.get()), message, signature);
}

std::vector<unsigned char> sha1(std::string_view message) {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sha1(), nullptr) !=
        1) {
        throw std::runtime_error("EVP_Digest SHA-1 failed");
    }
    digest.resize(size);
    return digest;
}

std::vector<unsigned char> openssl_cli_sign_sha1(const std::filesystem::path& private_key_pem,
                                                 std::string_view message) {
    std::filesystem::path dir = private_key_pem.parent_path();
    std::string name = (dir.empty() ? std::filesystem::path(".") : dir).string() +
                       "/message-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp " + name + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < message.size()) {
        ssize_t n = ::write(fd, message.data() + written, message.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(name.c_str());
            throw std::runtime_error("cannot write " + name);
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    RunResult r = run_process(
        {"openssl", "dgst", "-sha1", "-binary", "-sign", private_key_pem.string(), name});
    ::unlink(name.c_str());
    if (!r.exited || r.exit_code != 0) {
        throw std::runtime_error("openssl dgst -sha1 -sign failed: " + r.describe());
    }
    return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

}  // namespace sptest
