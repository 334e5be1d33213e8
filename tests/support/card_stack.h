// An emulated smart card reached the way a card user's machine reaches a
// real one: pcscd with vsmartcard's virtual reader, a card joined to the
// reader (a CAC card emulated by libcacard through the project's bridge, or
// the project's own PIV card), and OpenSC's or Yubico's PKCS#11 module.
// tests/card/card-stack starts the stack in private mount, network and pid
// namespaces around one command and takes it all down when the command
// ends; this is its C++ side.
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
// A card test's first line: skipped, with the reason, where no stack can run
// (scripts/run-ctest fails on a skip unless SIGNPROBE_TEST_ALLOW_SKIP=card).
#define SKIP_WITHOUT_CARD_STACK()                                                                      \
    do {                                                                                               \
        if (std::optional<std::string> why = ::sptest::card_stack_unavailable()) GTEST_SKIP() << *why; \
    } while (0)

// tests/card/card-stack itself.
std::string card_stack_program();

// Path of OpenSC's opensc-pkcs11.so found when the build was configured.
std::string opensc_module_path();
// Path of Yubico's libykcs11.so, the same way.
std::string ykcs11_module_path();

// A reader name ykcs11 looks at: it takes only readers whose name starts
// with "Yubico". This is a YubiKey 5's.
inline const std::string kYubicoReader = "Yubico YubiKey OTP+FIDO+CCID";

// The bridge from the emulated card to vpcd (tests/card/card_bridge.c).
std::filesystem::path card_bridge_program();

struct CardCertificate {
    Bytes der;
    std::filesystem::path key_pem;  // the private key, for reference signatures
};

// One filled slot of a PIV card: "9a", "9c", "9d" or "9e", its key
// ("rsa2048", "p256" or "p384") and the certificate's common name.
struct PivSlot {
    std::string slot;
    std::string key;
    std::string holder;
};

// The files of one card in a temporary folder (removed with the Card),
// made by tests/card/make-card.
// A CAC card: an RSA-2048 key and a self-signed certificate (CN = the
// holder's name) per name, 1 to 3 of them, in the NSS database the emulator
// reads. The PIN is the database's password; OpenSC takes 4 to 8 characters.
// A PIV card: a key and a self-signed certificate per slot; its PIN has 3
// tries, kept by the card from run to run.
class Card {
public:
    explicit Card(const std::vector<std::string>& holder_names, std::string pin = "24681357");
    struct Piv {};
    Card(Piv, const std::vector<PivSlot>& slots, std::string pin = "24681357");

    const std::string& pin() const { return pin_; }
    // In the order of the holder names, or of the PIV slots.
    const std::vector<CardCertificate>& certificates() const { return certificates_; }
    const std::filesystem::path& path() const { return path_; }

    // PIV: the tries the PIN has left, as the card keeps them.
    int pin_tries() const;
    void set_pin_tries(int tries) const;
    // PIV: how many VERIFY commands that carried a PIN the card got in the
    // last stack's run, and all its APDUs as tests/card/piv_card logs them.
    int pin_verifications() const;
    std::string apdu_log() const;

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
    // The virtual reader's name, when not card-stack's own.
    std::optional<std::string> reader;
};

// The command that runs argv next to the card with the whole stack up. It
// exits with 125, the daemons' logs on standard error, when the stack does
// not come up.
std::vector<std::string> card_stack_command(const Card& card, const std::vector<std::string>& argv,
                                            const CardStackOptions& stack = {});

// Runs that command; a stack that does not come up throws, with the logs.
RunResult run_with_card(const Card& card, const std::vector<std::string>& argv, const ProcessOptions& options,
                        const CardStackOptions& stack = {});

// A run of argv (signprobe) next to the card with `module` behind the fault
// module's count-calls (tests/fault_module): the run, the calls counted
// ("C_Xxx n" lines) and those that did not answer CKR_OK ("C_Xxx CKR_YYY n").
struct CountedRun {
    RunResult run;
    std::string calls;
    std::string failed;
};
CountedRun run_counting_calls(const Card& card, const std::vector<std::string>& argv, const std::string& module, const std::optional<std::string>& pin,
                              const CardStackOptions& stack = {});

// The C_GetAttributeValue lines of CountedRun::failed whose answer is an
// error for the whole call, leaving out CKR_ATTRIBUTE_TYPE_INVALID (an answer
// per attribute, for an object asked what its class lacks).
std::string failed_attribute_reads(const std::string& failed);

// Takes the card out of the reader while a can_pull run goes on: stops the
// bridge and returns once pcscd has seen the card go. Throws when the stack
// does not confirm it.
void pull_card(const Card& card);

}  // namespace sptest
