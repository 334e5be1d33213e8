// An emulated PIV card (NIST SP 800-73-4), as OpenSC's PIV driver and
// Yubico's ykcs11 use one: the PIV application, selected at power-up, with
// its discovery object, CHUID, CCC, key history and the certificates of
// slots 9A, 9C, 9D and 9E; VERIFY of the PIV PIN with a retry counter kept
// in the card's folder, so that tries spent in one run are gone in the next;
// GENERAL AUTHENTICATE with RSA-2048, EC P-256 and EC P-384 keys, the
// private-key operation done by OpenSSL; command chaining and GET RESPONSE.
// Slot 9C's key asks for the PIN before each of its signatures (PIV's PIN
// "always" policy). The YubiKey extensions ykcs11 needs are answered too: the
// version and serial instructions and the management application's SELECT,
// which ykcs11 uses to drop the PIN's verification before reading the count.
//
// The card's folder (tests/card/make-card --piv makes one):
//   pin               the PIN, 6 to 8 characters
//   serial            the serial number, decimal
//   tries             the tries left, 0 to 3; rewritten on every change
//   SLOT.key.pem      a slot's private key (PKCS#8), SLOT one of 9a 9c 9d 9e
//   SLOT.cert.der     its certificate
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace piv {

using Bytes = std::vector<unsigned char>;

class Applet {
public:
    // Reads the card's folder; throws std::runtime_error when it is unusable.
    explicit Applet(std::filesystem::path folder);

    // The ATR, a T=1 card's whose historical bytes name no known card model.
    Bytes atr() const;
    // A power-up: the PIV application selected, nothing verified, nothing pending.
    void reset();
    // The answer to one command APDU, its status word at the end.
    Bytes process(const Bytes& apdu);

private:
    struct Key {
        std::shared_ptr<EVP_PKEY> pkey;
        unsigned char algorithm = 0;  // PIV's: 0x07 RSA-2048, 0x11 P-256, 0x14 P-384
    };
    struct Command {
        unsigned char cla = 0, ins = 0, p1 = 0, p2 = 0;
        Bytes data;
        bool has_le = false;
        std::size_t le = 0;  // 0 < le <= 65536 when has_le
    };

    Bytes respond(const Command& command);
    Bytes select(const Command& command);
    Bytes get_data(const Command& command);
    Bytes verify(const Command& command);
    Bytes general_authenticate(const Command& command);
    // Answers with data: the first part, and 61 xx while more is pending.
    Bytes with_data(Bytes data, std::size_t le);
    Bytes next_part(std::size_t le);
    void save_tries() const;

    std::filesystem::path folder_;
    std::string pin_;
    std::uint32_t serial_ = 0;
    int tries_ = 3;
    std::map<unsigned char, Key> keys_;         // by slot
    std::map<std::uint32_t, Bytes> objects_;    // GET DATA's answers by tag

    bool piv_selected_ = true;
    bool verified_ = false;
    bool signature_allowed_ = false;  // slot 9C: a VERIFY since its last use
    Bytes pending_;
    std::optional<Command> chain_;
};

}  // namespace piv
