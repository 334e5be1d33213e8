// The PIN presented to the key's provider: where it comes from, how it is
// asked for, and how it is wiped. Built on both platforms; the stages use it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

// Where the PIN step's PIN comes from, as the platform is told before the
// PIN is presented: a PIN from the environment is never spent on a token's
// last try, one typed at a prompt that warned of it is.
enum class PinOrigin { environment, prompt, prompt_warned_last_try, reader };

// What the platform knows of the token a PIN is for, to ask for it.
struct PinTarget {
    std::string label;      // the token's own label: shown through printable_text()
    bool reader = false;    // the PIN is entered on the reader's keypad
    bool locked = false;    // no PIN is taken: nothing is asked
    bool last_try = false;  // a wrong PIN locks it
};

// The platform's side of the PIN step (set by the PKCS#11 platform; without
// it the prompt names no token).
struct PinPlatform {
    // False when the provider's token is not known. The PIN counters are
    // read only for a prompt that will be shown.
    bool (*describe)(HCRYPTPROV provider, bool for_prompt, PinTarget& target) = nullptr;
    void (*tell_origin)(HCRYPTPROV provider, PinOrigin origin) = nullptr;
};
void set_pin_platform(const PinPlatform& platform);

class PinSource {
public:
    // Takes the PIN from SIGNPROBE_PIN and wipes and removes the variable,
    // so neither the modules loaded later nor anything reading the process'
    // environment sees it. Never from the command line.
    static PinSource from_environment();

    // Whether a PIN step is made for this provider's key. Without
    // SIGNPROBE_PIN: on a token with a PIN pad nothing is asked (pin() is
    // empty: the reader takes it); else the PIN is asked once, on the
    // terminal and without echo, naming the token; an empty answer, or no
    // terminal, is no PIN. Not asked either for a locked PIN, whose step
    // then fails without presenting anything.
    bool use_pin(HCRYPTPROV provider);
    // The PIN as given; empty once forgotten.
    const std::string& pin() const { return pin_; }
    void forget_pin();

private:
    bool decided_ = false;
    bool use_pin_ = false;
    PinOrigin origin_ = PinOrigin::environment;
    std::string pin_;
};

// Asks for the PIN once on the terminal with this prompt, without echo.
// Returns false when there is no terminal to ask on.
bool prompt_pin(std::string& pin, const std::string& prompt);

// Overwrites a secret in a way the optimiser keeps.
void wipe_secret(void* data, std::size_t length);
void wipe_secret(std::string& secret);

// Keeps the memory of a secret out of swap where the system allows; best
// effort.
void keep_in_memory(void* data, std::size_t length);
