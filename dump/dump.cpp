/*
 * Lays out the signature's report text in a string, then prints it whole. The format functions
 * only return text, so it can be checked without a console. They build their lines through append,
 * which takes short pieces.
 */
#include "dump/dump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/shared/console.h"

namespace {

// printf-style text appended to out.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void append(std::string& out, const char* format, ...) {
    char piece[64];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the text needed, not what fitted: for 70 characters it gives
    // 70, but piece holds 63 and the terminator.
    if (length > 0) out.append(piece, std::min(static_cast<std::size_t>(length), sizeof piece - 1));
}

// The default locale's printable class, decided without a locale so that
// the column never depends on the user's settings.
char shown_as(unsigned char byte) {
    // A zero byte must become a dot too, or it would end the row early under %s.
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return '.';
    return static_cast<char>(byte);
}

}  // namespace

void copy_reversed(unsigned char* destination, const unsigned char* source, std::int32_t length) {
    // The buffers must not overlap: in place, the second half would read bytes already
    // overwritten.
    for (std::int32_t i = 0; i < length; ++i) destination[i] = source[length - 1 - i];
}

std::string format_signature_head(const unsigned char* signature, std::int32_t length) {
    std::string out;
    append(out, "signature length = %d", static_cast<int>(length));
    append(out, "signature first val (decimal)= %d\n", static_cast<int>(signature[0]));
    append(out, "signature second val (decimal)= %d\n", static_cast<int>(signature[1]));
    return out;
}

void print_signature_head(const unsigned char* signature, std::int32_t length) {
    print_narrow("%s", format_signature_head(signature, length).c_str());
}

std::string format_dump_hex(const unsigned char* data, std::int32_t length) {
    std::string out;
    if (length > 0) out.reserve(static_cast<std::size_t>(length) * 4 + 32);
    // Room for the sixteen characters of a row and a terminator.
    char row[20];
    std::memset(row, 0, sizeof row);
    std::size_t used = 0;
    out += "  0000 ";
    for (std::int32_t i = 0; i < length; ++i) {
        append(out, " %02x", static_cast<unsigned>(data[i]));
        row[used++] = shown_as(data[i]);
        if (i % 16 == 15) {
            append(out, "  %s\n  %04x ", row, static_cast<unsigned>(i + 1));
            // Without this, a shorter last row would end with characters of this one.
            std::memset(row, 0, sizeof row);
            used = 0;
        }
    }
    // Closes the last row, even an empty one: 20 bytes leave four characters and offset 0014, 16
    // leave none and repeat 0010.
    append(out, "  %s\n  %04x ", row, static_cast<unsigned>(length));
    out += "\n";
    return out;
}

void dump_hex(const unsigned char* data, std::int32_t length) {
    print_narrow("%s", format_dump_hex(data, length).c_str());
}
