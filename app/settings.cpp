#include "app/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

Settings Settings::load() {
    Settings settings;
    // No reallocation may leave stray copies of the PIN behind.
    settings.pin_.reserve(256);
    if (char* from_environment = std::getenv("SIGNPROBE_PIN")) {
        settings.pin_ = from_environment;
        wipe_secret(from_environment, std::strlen(from_environment));
#ifdef _WIN32
        _putenv_s("SIGNPROBE_PIN", "");
#else
        unsetenv("SIGNPROBE_PIN");
#endif
        settings.decided_ = true;
        settings.use_pin_ = !settings.pin_.empty();
    }
    return settings;
}

bool Settings::use_pin() {
    if (!decided_) {
        // What the report printed so far shows before the question.
        std::fflush(stdout);
        prompt_pin(pin_);
        decided_ = true;
        use_pin_ = !pin_.empty();
    }
    return use_pin_;
}

void Settings::forget_pin() { wipe_secret(pin_); }
