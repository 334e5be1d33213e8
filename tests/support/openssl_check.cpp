/*
 * Checks SHA-1 signatures with OpenSSL's library and makes them with its command line. Both
 * certificate checks parse the DER, insist on the expected key type and end in one shared EVP
 * verification; the ECDSA one first rebuilds the token's r and s as DER. A signature that does not
 * match gives false, while an unusable key or certificate throws, so a test can tell the two
 * apart. Nothing is kept between calls.
 */
#include "support/openssl_check.h"

#include "support/process.h"
#include "support/openssl_owners.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace sptest {

namespace {

// Turns the null that parse_x509 gives for empty or malformed bytes into an exception naming the
// public function that was called.
X509Owner parse_certificate(const std::vector<unsigned char>& der, const char* caller) {
    X509Owner cert = parse_x509(der);
    if (!cert) {
        throw std::runtime_error(std::string(caller) + ": certificate does not parse");
    }
    return cert;
}

bool verify_sha1(EVP_PKEY* public_key, std::string_view message,
                 const std::vector<unsigned char>& signature) {
    EvpMdCtxOwner ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, public_key) != 1) {
        throw std::runtime_error("EVP_DigestVerifyInit failed");
    }
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for a
    // malformed signature; only 1 counts as valid.
    int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    return rc == 1;
}

}  // namespace

bool verify_sha1_rsa_signature(EVP_PKEY* public_key, std::string_view message,
                               const std::vector<unsigned char>& signature) {
    if (public_key == nullptr || EVP_PKEY_get_base_id(public_key) != EVP_PKEY_RSA) {
        throw std::runtime_error("verify_sha1_rsa_signature: not an RSA key");
    }
    return verify_sha1(public_key, message, signature);
}

bool verify_sha1_rsa_signature(const std::vector<unsigned char>& certificate_der,
                               std::string_view message,
                               const std::vector<unsigned char>& signature) {
    X509Owner cert = parse_certificate(certificate_der, "verify_sha1_rsa_signature");
    // X509_get0_pubkey lends a pointer that belongs to the certificate, so `cert` must live until
    // the check is done. A null key is caught by the overload called here.
    return verify_sha1_rsa_signature(X509_get0_pubkey(cert.get()), message, signature);
}

bool verify_sha1_ecdsa_signature(const std::vector<unsigned char>& certificate_der,
                                 std::string_view message,
                                 const std::vector<unsigned char>& r_and_s) {
    X509Owner cert = parse_certificate(certificate_der, "verify_sha1_ecdsa_signature");
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        throw std::runtime_error("verify_sha1_ecdsa_signature: not an EC key");
    }
    // r and s have equal length, so an empty or odd-sized value cannot be split and is simply no
    // valid signature. With 64 bytes, r is bytes 0 to 31 and s is bytes 32 to 63.
    if (r_and_s.empty() || r_and_s.size() % 2 != 0) return false;
    std::size_t half = r_and_s.size() / 2;
    EcdsaSigOwner sig(ECDSA_SIG_new());
    BignumOwner r(BN_bin2bn(r_and_s.data(), static_cast<int>(half), nullptr));
    BignumOwner s(BN_bin2bn(r_and_s.data() + half, static_cast<int>(half), nullptr));
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then their owners still free
    // them, also when this throws.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        throw std::runtime_error("verify_sha1_ecdsa_signature: cannot build the signature");
    }
    // The signature owns them now.
    r.release();
    s.release();
    // With a null output this call only measures the encoding. The second call writes it and moves
    // the pointer it is given, hence the separate `p`.
    int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) throw std::runtime_error("i2d_ECDSA_SIG failed");
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return verify_sha1(key, message, der);
}

std::vector<unsigned char> sha1(std::string_view message) {
    // Room for the largest digest OpenSSL has, cut down afterwards to the size it reports.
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
    // A bare file name such as "key.pem" has an empty parent, which would put the message in the
    // root folder; "." keeps it beside the key.
    std::filesystem::path dir = private_key_pem.parent_path();
    std::string name = (dir.empty() ? std::filesystem::path(".") : dir).string() +
                       "/message-XXXXXX";
    // mkstemp replaces the X's in place, so from here on `name` is the real path.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp " + name + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < message.size()) {
        // write may take fewer bytes than offered, so each round continues where the last one
        // ended.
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
    // The message file is already removed here, so a failing command does not leave it behind.
    if (!r.exited || r.exit_code != 0) {
        throw std::runtime_error("openssl dgst -sha1 -sign failed: " + r.describe());
    }
    return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

}  // namespace sptest
