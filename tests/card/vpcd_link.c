#include "vpcd_link.h"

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

enum { kCommandPowerOff = 0, kCommandPowerOn = 1, kCommandReset = 2, kCommandGetAtr = 4 };

void vpcd_die(const char *program, const char *what) {
    fprintf(stderr, "%s: %s\n", program, what);
    exit(2);
}

static void die(const char *what) { vpcd_die("vpcd link", what); }

static void die_errno(const char *what) {
    fprintf(stderr, "vpcd link: %s: %s\n", what, strerror(errno));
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
    static unsigned char message[2 + kVpcdMaxMessage];
    if (size > kVpcdMaxMessage) die("answer too long for vpcd");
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
// card starts: connection refusals are retried for a while.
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

void vpcd_serve(unsigned short port, const struct vpcd_card *card) {
    int fd = connect_to_vpcd(port);
    printf("ready\n");
    fflush(stdout);

    // The card is inserted powered up, as a reader does on insertion.
    unsigned char atr[kVpcdMaxAtr];
    int atr_size = card->power_on(card->context, atr);

    static unsigned char request[kVpcdMaxMessage];
    static unsigned char answer[kVpcdMaxMessage];
    unsigned char length[2];
    while (read_exactly(fd, length, 2)) {
        size_t size = ((size_t)length[0] << 8) | length[1];
        if (size == 0) continue;
        if (!read_exactly(fd, request, size)) die("vpcd closed the connection in the middle of a message");
        if (size == 1) {
            switch (request[0]) {
            case kCommandPowerOff:
                card->power_off(card->context);
                break;
            case kCommandPowerOn:
                atr_size = card->power_on(card->context, atr);
                break;
            case kCommandReset:
                card->power_off(card->context);
                atr_size = card->power_on(card->context, atr);
                break;
            case kCommandGetAtr:
                send_message(fd, atr, (size_t)atr_size);
                break;
            default:
                break;
            }
            continue;
        }
        size_t answer_size = card->transmit(card->context, request, size, answer);
        send_message(fd, answer, answer_size);
    }
    close(fd);
}
