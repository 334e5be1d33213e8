// Independent checks of signatures with OpenSSL, the reference the product's
// output is judged against.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace sptest {

// True when `signature` is a PKCS#1 v1.5 RSA signature of SHA-1(message)
// under the key (big-endian, as a PKCS#11 token returns it). Throws
// std::runtime_error when the key or certificate itself is unusable.
bool verify_sha1_rsa_signature(EVP_PKEY* public_key, std::string_view message,
                               const std::vector<unsigned char>& signature);
bool verify_sha1_rsa_signature(const std::vector<unsigned char>& certificate_der,
                               std::string_view message,
                               const std::vector<unsigned char>& signature);

// True when `r_and_s` (r then s, each the curve's size, as PKCS#11 gives an
// ECDSA signature) is an ECDSA signature of SHA-1(message) under the
// certificate's EC public key; it is turned into DER for OpenSSL. Throws
// when the certificate does not parse or its key is not an EC key.
bool verify_sha1_ecdsa_signature(const std::vector<unsigned char>& certificate_der,
                                 std::string_view message,
                                 const std::vector<unsigned char>& r_and_s);

// SHA-1 of the message, 20 bytes.
std::vector<unsigned char> sha1(std::string_view message);

// Runs the real `openssl dgst -sha1 -sign <pem>` over a file holding the
// message (written next to the key and removed again) and returns the
// signature it writes. Throws when the command fails.
std::vector<unsigned char> openssl_cli_sign_sha1(const std::filesystem::path& private_key_pem,
                                                 std::string_view message);

}  // namespace sptest
