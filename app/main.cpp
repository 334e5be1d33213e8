#include <cstdio>
#include <cstring>

#include "app/run.h"
#include "platform/pin.h"
#include "platform/console.h"

namespace {

const char usage[] =
    "usage: signprobe [-h | --help | -V | --version]\n"
    "\n"
    "Lists the certificates of the personal store with their key-provider\n"
    "information, then signs a test message with the first certificate's key.\n"
    "\n"
    "  SIGNPROBE_PIN     the PIN presented to the key's token; when unset and\n"
    "                    standard input is a terminal, it is asked for\n"
    "  SIGNPROBE_MODULE  a PKCS#11 module to use instead of p11-kit's modules\n"
    "  SIGNPROBE_NSSDB   the NSS database folder to add instead of ~/.pki/nssdb;\n"
    "                    set but empty, none\n"
    "  SIGNPROBE_TOKEN   a PKCS#11 URI (pkcs11:token=...): only the tokens it\n"
    "                    matches make the store\n";

}  // namespace

int main(int argc, char** argv) {
    console_init();
    if (argc > 1) {
        const char* option = argc == 2 ? argv[1] : "";
        if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
            std::fputs(usage, stdout);
            exit_run(0);
        }
        if (std::strcmp(option, "-V") == 0 || std::strcmp(option, "--version") == 0) {
            std::printf("signprobe %s\n", SIGNPROBE_VERSION);
            exit_run(0);
        }
        // The argument is not echoed: it may be a PIN typed where none is taken.
        std::fprintf(stderr, "signprobe: unexpected argument\n%s", usage);
        return 1;
    }
    PinSource pin = PinSource::from_environment();
    int status = run(pin);
    exit_run(status);
}
