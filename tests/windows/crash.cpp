// Writes one report line, then dies of an access violation.
#include <cstdlib>

#include "platform/shared/console.h"

int main() {
    console_init();
    print_narrow("before the crash\n");
    // Read through a null pointer the optimiser cannot see through.
    volatile int* volatile nowhere = nullptr;
    return *nowhere;
}
