// Joins a card emulated by libcacard (a CAC card backed by an NSS database)
// to vsmartcard's virtual reader driver, vpcd, over TCP.
//
//   card_bridge [--port N] [--raw-wrong-pin] NSS_DIR NICKNAME...
//
// vpcd listens on 127.0.0.1:PORT (35963 by default) for the card to call.
// Every message, both ways, is a 2-byte big-endian length then that many
// bytes. A 1-byte message from vpcd is a command (0 power off, 1 power on,
// 2 reset, 4 get ATR; only get ATR is answered); a longer one is an APDU,
// answered with the card's response.
//
// vpcd asks for the ATR on every one of pcscd's presence polls, between the
// APDUs of whoever uses the card. It is answered with the ATR of the card's
// last power-up and touches nothing else: libcacard gives the ATR only
// through a power-up, which logs the card out and drops a pending response,
// so a poll that came between a login and a signature (or a signature and
// its GET RESPONSE) made the signature fail.
//
// The bridge prints "ready" on standard output once it is connected, and
// ends when vpcd closes the connection or on SIGTERM.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <libcacard.h>

enum { kCommandPowerOff = 0, kCommandPowerOn = 1, kCommandReset = 2, kCommandGetAtr = 4 };
enum { kMaxMessage = 0xFFFF, kMaxAtr = 256 };  // far more than an ATR's 33 bytes

static void die(const char *what) {
    fprintf(stderr, "card_bridge: %s\n", what);
    exit(2);
}

static void die_errno(const char *what) {
    fprintf(stderr, "card_bridge: %s: %s\n", what, strerror(errno));
    exit(2);
}

// vpcd writes a message's length and its data in two writes: with delayed
// ACKs on, each APDU would wait ~40 ms for the peer's timer. Quick ACK mode
// is not sticky in Linux, so it is set again before every read.
static void quick_ack(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// 1: all read; 0: the peer closed before the first byte.
static int read_exactly(int fd, unsigned char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        quick_ack(fd);
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die_errno("read from vpcd");
        if (n == 0) {
            if (done == 0) return 0;
            die("vpcd closed the connection in the middle of a message");
        }
        done += (size_t)n;
    }
    return 1;
}

// The length and the data go in one write: split, the second part would
// wait for the first one's ACK (Nagle).
static void send_message(int fd, const unsigned char *data, size_t size) {
    unsigned char message[2 + kMaxMessage];
    if (size > kMaxMessage) die("answer too long for vpcd");
    message[0] = (unsigned char)(size >> 8);
    message[1] = (unsigned char)size;
    memcpy(message + 2, data, size);
    size_t done = 0;
    while (done < size + 2) {
        ssize_t n = write(fd, message + done, size + 2 - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die_errno("write to vpcd");
        done += (size_t)n;
    }
}

// vpcd opens its port only once pcscd has loaded it, which may be after the
// bridge starts: connection refusals are retried for a while.
static int connect_to_vpcd(unsigned short port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) die_errno("socket");
        if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        if (errno != ECONNREFUSED || attempt == 2000) die_errno("connect to vpcd");
        close(fd);
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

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

// Powers the card up; its ATR goes to atr. Returns the ATR's length, 0 when
// the card gave none (vpcd then takes the card for absent).
static int power_on(VReader *reader, unsigned char atr[kMaxAtr]) {
    int size = kMaxAtr;
    if (vreader_power_on(reader, atr, &size) != VREADER_OK || size < 0 || size > kMaxAtr) return 0;
    return size;
}

static VReader *the_reader(void) {
    VReaderList *list = vreader_get_reader_list();
    VReaderListEntry *entry = list ? vreader_list_get_first(list) : NULL;
    VReader *reader = entry ? vreader_reference(vreader_list_get_reader(entry)) : NULL;
    if (list) vreader_list_delete(list);
    return reader;
}

// One of vpcd's one-byte control messages; atr and atr_size follow the
// card's last power-up.
static void control(int fd, VReader *reader, unsigned char command, unsigned char atr[kMaxAtr], int *atr_size) {
    switch (command) {
    case kCommandPowerOff: vreader_power_off(reader); break;
    case kCommandPowerOn: *atr_size = power_on(reader, atr); break;
    case kCommandReset:
        vreader_power_off(reader);
        *atr_size = power_on(reader, atr);
        break;
    case kCommandGetAtr: send_message(fd, atr, (size_t)*atr_size); break;
    default: break;
    }
}

// The card's answer to an APDU, in answer; its length.
static int transfer(VReader *reader, const unsigned char *request, size_t size, unsigned char answer[kMaxMessage],
                    int raw_wrong_pin) {
    int answer_size = kMaxMessage;
    if (vreader_xfr_bytes(reader, (unsigned char *)request, (int)size, answer, &answer_size) != VREADER_OK ||
        answer_size < 2) {
        answer[0] = 0x6F;  // no precise diagnosis
        answer[1] = 0x00;
        answer_size = 2;
    }
    // libcacard refuses a wrong PIN to VERIFY with "conditions of use
    // not satisfied"; a real card answers "verification failed" with
    // the tries left, which is what OpenSC reads as a wrong PIN. The NSS
    // database behind never blocks, so the count stays at 3.
    if (!raw_wrong_pin && size > 5 && request[1] == 0x20 && answer_size == 2 && answer[0] == 0x69 &&
        answer[1] == 0x85) {
        answer[0] = 0x63;
        answer[1] = 0xC3;
    }
    return answer_size;
}

// vpcd's messages until it closes the connection.
static void serve(int fd, VReader *reader, int raw_wrong_pin) {
    // The card is inserted powered up, as a reader does on insertion.
    unsigned char atr[kMaxAtr];
    int atr_size = power_on(reader, atr);

    unsigned char request[kMaxMessage];
    unsigned char answer[kMaxMessage];
    unsigned char length[2];
    while (read_exactly(fd, length, 2)) {
        size_t size = ((size_t)length[0] << 8) | length[1];
        if (size == 0) continue;
        if (!read_exactly(fd, request, size)) die("vpcd closed the connection in the middle of a message");
        if (size == 1) {
            control(fd, reader, request[0], atr, &atr_size);
            continue;
        }
        int answer_size = transfer(reader, request, size, answer, raw_wrong_pin);
        send_message(fd, answer, (size_t)answer_size);
    }
}

int main(int argc, char **argv) {
    unsigned short port = 35963;
    int raw_wrong_pin = 0;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = (unsigned short)atoi(argv[++i]);
        } else if (strcmp(argv[i], "--raw-wrong-pin") == 0) {
            raw_wrong_pin = 1;
        } else {
            die("usage: card_bridge [--port N] [--raw-wrong-pin] NSS_DIR NICKNAME...");
        }
    }
    if (argc - i < 2 || argc - i > 4) die("usage: card_bridge [--port N] [--raw-wrong-pin] NSS_DIR NICKNAME...");

    char options[4096];
    if (!write_options(options, sizeof options, argv[i], argv + i + 1, argc - i - 1)) die("options too long");
    VCardEmulOptions *parsed = vcard_emul_options(options);
    if (parsed == NULL || vcard_emul_init(parsed) != VCARD_EMUL_OK) die("libcacard could not start the card");
    VReader *reader = the_reader();
    if (reader == NULL || vreader_card_is_present(reader) != VREADER_OK) die("libcacard made no card");

    int fd = connect_to_vpcd(port);
    printf("ready\n");
    fflush(stdout);
    serve(fd, reader, raw_wrong_pin);
    vreader_free(reader);
    return 0;
}
