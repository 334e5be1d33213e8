// Joins the emulated PIV card (piv_applet.h) to vsmartcard's virtual reader
// driver, vpcd, over the link the CAC card's bridge uses (vpcd_link.h).
//
//   piv_card [--port N] [--log FILE] CARD_FOLDER
//
// --log FILE   every APDU and its answer, one line each ("> 00a4..." and
//              "< 9000"), a VERIFY's PIN left out: what a module asked the
//              card, for tracing a run.
//
// Prints "ready" on standard output once it is connected, and ends when
// vpcd closes the connection or on SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "piv_applet.h"
#include "vpcd_link.h"

namespace {

struct Card {
    piv::Applet* applet;
    std::FILE* log;
};

void log_bytes(std::FILE* log, char direction, const unsigned char* data, std::size_t size) {
    if (log == nullptr) return;
    std::fprintf(log, "%c ", direction);
    for (std::size_t i = 0; i < size; ++i) std::fprintf(log, "%02x", data[i]);
    std::fprintf(log, "\n");
    std::fflush(log);
}

int power_on(void* context, unsigned char* atr) {
    Card* card = static_cast<Card*>(context);
    card->applet->reset();
    piv::Bytes answer = card->applet->atr();
    std::memcpy(atr, answer.data(), answer.size());
    if (card->log != nullptr) std::fprintf(card->log, "power on\n");
    return static_cast<int>(answer.size());
}

void power_off(void* context) {
    Card* card = static_cast<Card*>(context);
    card->applet->reset();
    if (card->log != nullptr) std::fprintf(card->log, "power off\n");
}

std::size_t transmit(void* context, const unsigned char* apdu, std::size_t size, unsigned char* answer) {
    Card* card = static_cast<Card*>(context);
    // The PIN is not written down.
    bool verify = size > 5 && apdu[1] == 0x20;
    log_bytes(card->log, '>', apdu, verify ? 5 : size);
    piv::Bytes out;
    try {
        out = card->applet->process(piv::Bytes(apdu, apdu + size));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "piv_card: %s\n", e.what());
        out = {0x6F, 0x00};
    }
    if (out.size() > kVpcdMaxMessage) out = {0x6F, 0x00};
    std::memcpy(answer, out.data(), out.size());
    log_bytes(card->log, '<', answer, out.size());
    return out.size();
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: piv_card [--port N] [--log FILE] CARD_FOLDER";
    unsigned short port = kVpcdDefaultPort;
    std::FILE* log = nullptr;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            log = std::fopen(argv[++i], "a");
            if (log == nullptr) vpcd_die("piv_card", "cannot open the log");
        } else {
            vpcd_die("piv_card", usage);
        }
    }
    if (argc - i != 1) vpcd_die("piv_card", usage);
    try {
        piv::Applet applet(argv[i]);
        Card card{&applet, log};
        vpcd_card link = {&card, power_on, power_off, transmit};
        vpcd_serve(port, &link);
    } catch (const std::exception& e) {
        vpcd_die("piv_card", e.what());
    }
    return 0;
}
