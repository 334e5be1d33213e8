// The signature block of a report, made and read with the product's own dump
// (dump/), so that the tests and the Windows check never restate its layout.
//
//   signature-dump show HEX   prints the lines a run prints for a signature
//                             whose bytes, as PKCS#11 and OpenSSL give them,
//                             are HEX (the platform hands them back reversed,
//                             the run reverses them again)
//   signature-dump read       prints, in hexadecimal, the bytes of the first
//                             signature dump in the report on standard input
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "platform/shared/console.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(const std::string& hex, std::vector<unsigned char>& bytes) {
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

void show(const std::vector<unsigned char>& standard) {
    std::vector<unsigned char> handed_back(standard.rbegin(), standard.rend());
    // The run's buffer is zeroed: a signature shorter than two bytes shows zeros.
    std::vector<unsigned char> head = handed_back;
    head.resize(std::max<std::size_t>(head.size(), 2), 0);
    auto length = static_cast<std::int32_t>(standard.size());
    print_signature_head(head.data(), length);
    std::vector<unsigned char> reversed(standard.size() + 1);
    copy_reversed(reversed.data(), handed_back.data(), length);
    dump_hex(reversed.data(), length);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The dump after the signature's head lines: rows of "  OOOO", then " hh"
// for each of up to sixteen bytes, two spaces and the bytes' characters; a
// row of fewer than sixteen bytes is the last.
bool read(std::istream& in, std::string& hex) {
    const std::string head = "signature second val (decimal)= ";
    std::string line;
    bool in_dump = false;
    while (std::getline(in, line)) {
        if (!in_dump) {
            in_dump = line.compare(0, head.size(), head) == 0;
            continue;
        }
        if (line.size() < 7 || line.compare(0, 2, "  ") != 0 || line[6] != ' ') return false;
        int bytes = 0;
        for (std::size_t p = 7;
             bytes < 16 && p + 2 < line.size() && line[p] == ' ' && is_lower_hex(line[p + 1]) && is_lower_hex(line[p + 2]);
             p += 3, ++bytes) {
            hex += line.substr(p + 1, 2);
        }
        if (bytes < 16) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    console_init();
    if (argc == 3 && std::strcmp(argv[1], "show") == 0) {
        std::vector<unsigned char> bytes;
        if (!from_hex(argv[2], bytes)) {
            std::fprintf(stderr, "signature-dump: not hexadecimal: %s\n", argv[2]);
            return 2;
        }
        show(bytes);
        exit_run(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
        std::string hex;
        if (!read(std::cin, hex)) {
            std::fprintf(stderr, "signature-dump: no signature dump on standard input\n");
            return 1;
        }
        std::printf("%s\n", hex.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: signature-dump show HEX | signature-dump read <report\n");
    return 2;
}
