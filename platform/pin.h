// The PIN presented to the key's provider: where it comes from, how it is
// asked for, and how it is wiped. Built on both platforms; the stages use it.
#pragma once

#include <cstddef>
#include <string>

class PinSource {
public:
    // Takes the PIN from SIGNPROBE_PIN and wipes and removes the variable,
    // so neither the modules loaded later nor anything reading the process'
    // environment sees it. Never from the command line.
    static PinSource from_environment();

    // Whether a PIN was given. Without SIGNPROBE_PIN it is asked once, on
    // the terminal and without echo, when the key first needs it; an empty
    // answer, or no terminal, is no PIN.
    bool use_pin();
    // The PIN as given; empty once forgotten.
    const std::string& pin() const { return pin_; }
    void forget_pin();

private:
    bool decided_ = false;
    bool use_pin_ = false;
    std::string pin_;
};

// Asks for the PIN once on the terminal, without echo. Returns false when
// there is no terminal to ask on.
bool prompt_pin(std::string& pin);

// Overwrites a secret in a way the optimiser keeps.
void wipe_secret(void* data, std::size_t length);
void wipe_secret(std::string& secret);
