// Waits, through PC/SC, until pcscd's first reader holds a card (present)
// or holds none (absent), for at most SECONDS. pcscd finds out on its own
// polling round; this returns as soon as it has.
//
//   card_wait present|absent SECONDS
//
// Exit status 0 when the state was reached, 1 when it was not in time, 2 on
// any other failure (named on standard error).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <PCSC/winscard.h>

static int fail(const char *what, LONG rv) {
    fprintf(stderr, "card_wait: %s: %s\n", what, pcsc_stringify_error(rv));
    return 2;
}

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "present") != 0 && strcmp(argv[1], "absent") != 0)) {
        fprintf(stderr, "usage: card_wait present|absent SECONDS\n");
        return 2;
    }
    DWORD wanted = strcmp(argv[1], "present") == 0 ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    DWORD timeout_ms = (DWORD)atoi(argv[2]) * 1000;

    // pcscd may have been started just before: until it has made its
    // socket and loaded its readers, both calls are tried again.
    SCARDCONTEXT context = 0;
    char readers[4096];
    LONG rv;
    for (DWORD waited = 0;; waited += 10) {
        DWORD size = sizeof readers;
        rv = context ? SCARD_S_SUCCESS : SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
        if (rv == SCARD_S_SUCCESS) rv = SCardListReaders(context, NULL, readers, &size);
        if (rv == SCARD_S_SUCCESS) break;
        if (rv == SCARD_E_NO_SERVICE) context = 0;
        if ((rv != SCARD_E_NO_SERVICE && rv != SCARD_E_NO_READERS_AVAILABLE) || waited >= timeout_ms) {
            return fail(context ? "SCardListReaders" : "SCardEstablishContext", rv);
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }

    SCARD_READERSTATE state;
    memset(&state, 0, sizeof state);
    state.szReader = readers;  // the first name of the list
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        rv = SCardGetStatusChange(context, timeout_ms, &state, 1);
        if (rv == SCARD_E_TIMEOUT) {
            fprintf(stderr, "card_wait: the card is not %s after %s s\n", argv[1], argv[2]);
            return 1;
        }
        if (rv != SCARD_S_SUCCESS) return fail("SCardGetStatusChange", rv);
        if (state.dwEventState & wanted) break;
        state.dwCurrentState = state.dwEventState & ~(DWORD)SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return 0;
}
