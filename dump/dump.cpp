#include "dump/dump.h"

#include <cstring>

#include "platform/shared/console.h"
#include "platform/platform.h"

void copy_reversed(unsigned char* destination, const unsigned char* source, std::int32_t length) {
    for (std::int32_t i = 0; i < length; ++i) destination[i] = source[length - 1 - i];
}

void print_signature_head(const unsigned char* signature, std::int32_t length) {
    print_narrow("signature length = %d", static_cast<int>(length));
    print_narrow("signature first val (decimal)= %d\n", static_cast<int>(signature[0]));
    print_narrow("signature second val (decimal)= %d\n", static_cast<int>(signature[1]));
}

namespace {

// The default locale's printable class, decided without a locale so that
// the column never depends on the user's settings.
char shown_as(unsigned char byte) {
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return '.';
    return static_cast<char>(byte);
}

}  // namespace

void dump_hex(const unsigned char* data, std::int32_t length) {
    char row[20];
    std::memset(row, 0, sizeof row);
    std::size_t used = 0;
    print_narrow("  0000 ");
    for (std::int32_t i = 0; i < length; ++i) {
        print_narrow(" %02x", static_cast<unsigned>(data[i]));
        row[used++] = shown_as(data[i]);
        if (i % 16 == 15) {
            print_narrow("  %s\n  %04x ", row, static_cast<unsigned>(i + 1));
            std::memset(row, 0, sizeof row);
            used = 0;
        }
    }
    print_narrow("  %s\n  %04x ", row, static_cast<unsigned>(length));
    print_narrow("\n");
}
