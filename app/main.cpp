#include <cstdio>
#include <cstring>
#include <string>

#include "app/run.h"
#include "outcome/record.h"
#include "platform/pin_questions.h"
#include "platform/shared/console.h"
#include "platform/shared/descriptors.h"
#include "platform/shared/pin.h"
#include "platform/shared/settings.h"
#include "platform/shared/text/printable.h"

namespace {

// The command line: the options this program has, and every other argument
// named as ignored, so that the run goes on as it does without them. Ends
// the process for the options that are not a run.
bool given(int argc, char** argv, const char* short_name, const char* long_name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], short_name) == 0 || std::strcmp(argv[i], long_name) == 0) return true;
    }
    return false;
}

void read_options(int argc, char** argv) {
    if (given(argc, argv, "-h", "--help")) {
        std::fputs(settings::usage(), stdout);
        exit_run(0);
    }
    if (given(argc, argv, "-V", "--version")) {
        std::printf("signprobe %s\n", SIGNPROBE_VERSION);
        exit_run(0);
    }
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        // A PIN typed where none is taken is not shown: only what looks
        // like an option is named, without a value after its '='.
        std::string name = option;
        bool long_option = name.rfind("--", 0) == 0 && name.size() > 2;
        if (long_option && name.find('=') != std::string::npos) name = name.substr(0, name.find('=')) + "=...";
        if (long_option || (name.size() == 2 && name[0] == '-' && name[1] != '-')) {
            std::fprintf(stderr, "signprobe: unknown option \"%s\" ignored (signprobe -h lists the options)\n",
                         text::printable_utf8(name).c_str());
        } else {
            std::fprintf(stderr,
                         "signprobe: argument %d ignored: signprobe reads no arguments (the PIN is taken from "
                         "SIGNPROBE_PIN or the prompt, never from the command line)\n",
                         i);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_descriptors();
    console_init();
    read_options(argc, argv);
    PinSource pin = PinSource::from_environment(platform_pin_questions());
    int status = run(pin);
    end_run(status);
}
