// The run's one setting: the PIN presented to the key's provider.
#pragma once

#include <string>

class Settings {
public:
    // Takes the PIN from SIGNPROBE_PIN and wipes and removes the variable,
    // so neither the modules loaded later nor anything reading the process'
    // environment sees it. Never from the command line.
    static Settings load();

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
