#include <cstdio>
#include <cstring>

#include "app/run.h"
#include "outcome/record.h"
#include "platform/pin_questions.h"
#include "platform/shared/console.h"
#include "platform/shared/descriptors.h"
#include "platform/shared/pin.h"
#include "platform/shared/settings.h"

int main(int argc, char** argv) {
    open_standard_descriptors();
    console_init();
    if (argc > 1) {
        const char* option = argc == 2 ? argv[1] : "";
        if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
            std::fputs(settings::usage(), stdout);
            exit_run(0);
        }
        if (std::strcmp(option, "-V") == 0 || std::strcmp(option, "--version") == 0) {
            std::printf("signprobe %s\n", SIGNPROBE_VERSION);
            exit_run(0);
        }
        // The argument is not echoed: it may be a PIN typed where none is taken.
        std::fprintf(stderr, "signprobe: unexpected argument\n%s", settings::usage());
        return 1;
    }
    PinSource pin = PinSource::from_environment(platform_pin_questions());
    int status = run(pin);
    end_run(status);
}
