// Byte-block helpers for the signature: a reversed copy and a hex dump.
#pragma once

#include <cstdint>

void copy_reversed(unsigned char* destination, const unsigned char* source, std::int32_t length);

// Rows of sixteen bytes in hexadecimal, each followed by its printable
// characters and the offset of the next row, on standard output.
void dump_hex(const unsigned char* data, std::int32_t length);
