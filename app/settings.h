// The run's one setting: the PIN presented to the key's provider.
#pragma once

#include <string>

struct Settings {
    bool use_pin = false;
    std::string pin;
};

// From SIGNPROBE_PIN, else asked once on the terminal; never from the
// command line. The variable is wiped and removed once read, so neither the
// modules loaded later nor anything reading the process' environment sees it.
Settings load_settings();
