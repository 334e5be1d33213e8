// Joins a card emulated by libcacard (a CAC card backed by an NSS database)
// to vsmartcard's virtual reader driver, vpcd (the link: vpcd_link.h).
//
//   card_bridge [--port N] [--raw-wrong-pin] NSS_DIR NICKNAME...
//
// libcacard gives the ATR only through a power-up, which logs the card out
// and drops a pending response: pcscd's presence polls are answered by the
// link with the ATR of the last power-up, and reach libcacard only when vpcd
// really powers the card.
//
// The bridge prints "ready" on standard output once it is connected, and
// ends when vpcd closes the connection or on SIGTERM.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libcacard.h>

#include "vpcd_link.h"

static void die(const char *what) { vpcd_die("card_bridge", what); }

static int write_options(char *out, size_t size, const char *db, char **nicknames, int count) {
    // libcacard splits its options at blanks and commas; the database path
    // is kept whole only between double quotes.
    int n = snprintf(out, size, "db=\"sql:%s\" use_hw=no soft=(,signprobe-card,CAC,", db);
    for (int i = 0; i < count && n > 0 && (size_t)n < size; ++i) {
        n += snprintf(out + n, size - (size_t)n, ",%s", nicknames[i]);
    }
    if (n > 0 && (size_t)n < size) n += snprintf(out + n, size - (size_t)n, ")");
    return n > 0 && (size_t)n < size;
}

static VReader *the_reader(void) {
    VReaderList *list = vreader_get_reader_list();
    VReaderListEntry *entry = list ? vreader_list_get_first(list) : NULL;
    VReader *reader = entry ? vreader_reference(vreader_list_get_reader(entry)) : NULL;
    if (list) vreader_list_delete(list);
    return reader;
}

struct cac_card {
    VReader *reader;
    int raw_wrong_pin;
};

static int cac_power_on(void *context, unsigned char *atr) {
    struct cac_card *card = context;
    int size = kVpcdMaxAtr;
    if (vreader_power_on(card->reader, atr, &size) != VREADER_OK || size < 0 || size > kVpcdMaxAtr) return 0;
    return size;
}

static void cac_power_off(void *context) {
    struct cac_card *card = context;
    vreader_power_off(card->reader);
}

static size_t cac_transmit(void *context, const unsigned char *apdu, size_t size, unsigned char *answer) {
    struct cac_card *card = context;
    int answer_size = kVpcdMaxMessage;
    if (vreader_xfr_bytes(card->reader, (unsigned char *)apdu, (int)size, answer, &answer_size) != VREADER_OK ||
        answer_size < 2) {
        answer[0] = 0x6F;  // no precise diagnosis
        answer[1] = 0x00;
        answer_size = 2;
    }
    // libcacard refuses a wrong PIN to VERIFY with "conditions of use
    // not satisfied"; a real card answers "verification failed" with
    // the tries left, which is what OpenSC reads as a wrong PIN. The NSS
    // database behind never blocks, so the count stays at 3.
    if (!card->raw_wrong_pin && size > 5 && apdu[1] == 0x20 && answer_size == 2 && answer[0] == 0x69 &&
        answer[1] == 0x85) {
        answer[0] = 0x63;
        answer[1] = 0xC3;
    }
    return (size_t)answer_size;
}

int main(int argc, char **argv) {
    const char *usage = "usage: card_bridge [--port N] [--raw-wrong-pin] NSS_DIR NICKNAME...";
    unsigned short port = kVpcdDefaultPort;
    struct cac_card card = {NULL, 0};
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = (unsigned short)atoi(argv[++i]);
        } else if (strcmp(argv[i], "--raw-wrong-pin") == 0) {
            card.raw_wrong_pin = 1;
        } else {
            die(usage);
        }
    }
    if (argc - i < 2 || argc - i > 4) die(usage);

    char options[4096];
    if (!write_options(options, sizeof options, argv[i], argv + i + 1, argc - i - 1)) die("options too long");
    VCardEmulOptions *parsed = vcard_emul_options(options);
    if (parsed == NULL || vcard_emul_init(parsed) != VCARD_EMUL_OK) die("libcacard could not start the card");
    card.reader = the_reader();
    if (card.reader == NULL || vreader_card_is_present(card.reader) != VREADER_OK) die("libcacard made no card");

    struct vpcd_card link = {&card, cac_power_on, cac_power_off, cac_transmit};
    vpcd_serve(port, &link);
    vreader_free(card.reader);
    return 0;
}
