// An emulated smart card reached the way a card user's machine reaches a
// real one: pcscd with vsmartcard's virtual reader, a CAC card emulated by
// libcacard and joined to the reader by the project's bridge, and OpenSC's
// PKCS#11 module. tests/card/card-stack starts the stack in private mount,
// network and pid namespaces around one command and takes it all down when
// the command ends; this is its C++ side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/p11kit_config.h"
#include "support/process.h"

namespace sptest {

// Why the stack cannot run on this machine (its policy forbids the
// namespaces), or nothing when it can. Asked once per process; any other
// failure of the check throws.
std::optional<std::string> card_stack_unavailable();

// tests/card/card-stack itself.
std::string card_stack_program();

// Path of OpenSC's opensc-pkcs11.so found when the build was configured.
std::string opensc_module_path();

// The bridge from the emulated card to vpcd (tests/card/card_bridge.c).
std::filesystem::path card_bridge_program();

struct CardCertificate {
    Bytes der;
    std::filesystem::path key_pem;  // the private key, for reference signatures
};

// The files of one card in a temporary folder (removed with the Card):
// an RSA-2048 key and a self-signed certificate (CN = the holder's name) per
// name, 1 to 3 of them, in the NSS database the emulator reads. The PIN is
// the database's password; OpenSC takes 4 to 8 characters for it.
class Card {
public:
    explicit Card(const std::vector<std::string>& holder_names, std::string pin = "24681357");

    const std::string& pin() const { return pin_; }
    const std::vector<CardCertificate>& certificates() const { return certificates_; }
    const std::filesystem::path& path() const { return path_; }

private:
    TempFolder folder_;
    std::filesystem::path path_;
    std::string pin_;
    std::vector<CardCertificate> certificates_;
};

struct CardStackOptions {
    // p11-kit's configuration holds only OpenSC's module, registered the way
    // Debian's opensc-pkcs11 package registers it; otherwise the command
    // finds the module only when told (SIGNPROBE_MODULE, --module).
    bool through_p11_kit = false;
    // The card answers a wrong PIN the way libcacard does, not a real card.
    bool raw_wrong_pin = false;
    // pull_card() may be called while the command runs.
    bool can_pull = false;
};

// The command that runs argv next to the card with the whole stack up. It
// exits with 125, the daemons' logs on standard error, when the stack does
// not come up.
std::vector<std::string> card_stack_command(const Card& card, const std::vector<std::string>& argv,
                                            const CardStackOptions& stack = {});

// Runs that command; a stack that does not come up throws, with the logs.
RunResult run_with_card(const Card& card, const std::vector<std::string>& argv, const ProcessOptions& options,
                        const CardStackOptions& stack = {});

// Takes the card out of the reader while a can_pull run goes on: stops the
// bridge and returns once pcscd has seen the card go. Throws when the stack
// does not confirm it.
void pull_card(const Card& card);

}  // namespace sptest
