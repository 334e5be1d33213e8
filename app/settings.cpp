#include "app/settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/console.h"

Settings load_settings() {
    Settings settings;
    settings.pin.reserve(256);
    if (char* from_environment = std::getenv("SIGNPROBE_PIN")) {
        settings.pin = from_environment;
        wipe_secret(from_environment, std::strlen(from_environment));
#ifdef _WIN32
        _putenv_s("SIGNPROBE_PIN", "");
#else
        unsetenv("SIGNPROBE_PIN");
#endif
    } else {
        prompt_pin(settings.pin);
    }
    settings.use_pin = !settings.pin.empty();
    return settings;
}
