// The link from an emulated card to vsmartcard's virtual reader driver,
// vpcd, over TCP, shared by the card bridges (card_bridge.c for libcacard's
// CAC card, piv_card.cpp for the project's PIV card).
//
// vpcd listens on 127.0.0.1:PORT (35963 by default) for the card to call.
// Every message, both ways, is a 2-byte big-endian length then that many
// bytes. A 1-byte message from vpcd is a command (0 power off, 1 power on,
// 2 reset, 4 get ATR; only get ATR is answered); a longer one is an APDU,
// answered with the card's response.
//
// vpcd asks for the ATR on every one of pcscd's presence polls, between the
// APDUs of whoever uses the card. It is answered with the ATR of the card's
// last power-up, and the card is not told: a card that took each poll for a
// power-up would drop its login and any pending response in the middle of
// someone's signature.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kVpcdDefaultPort = 35963, kVpcdMaxMessage = 0xFFFF, kVpcdMaxAtr = 256 };

struct vpcd_card {
    void *context;
    // Powers the card up, its ATR into atr (kVpcdMaxAtr bytes); returns the
    // ATR's length, 0 when the card gave none (vpcd then takes it for absent).
    int (*power_on)(void *context, unsigned char *atr);
    void (*power_off)(void *context);
    // The card's answer to one APDU in answer (kVpcdMaxMessage bytes); returns
    // its length, at least the 2 bytes of a status word.
    size_t (*transmit)(void *context, const unsigned char *apdu, size_t size, unsigned char *answer);
};

// Connects to vpcd on the port (retrying while vpcd is not listening yet),
// prints "ready" on standard output, inserts the card powered up and serves
// vpcd until it closes the connection. Ends the process with status 2, the
// reason on standard error, when the link fails.
void vpcd_serve(unsigned short port, const struct vpcd_card *card);

// Ends the process with status 2 after "<program>: <what>" on standard error.
void vpcd_die(const char *program, const char *what);

#ifdef __cplusplus
}
#endif
