// The signature as the report shows it: its head lines, a reversed copy and
// a hex dump. The tests and the Windows check show expected signatures and
// read reports through tests/tools/signature_dump.cpp, which uses these.
#pragma once

#include <cstdint>

void copy_reversed(unsigned char* destination, const unsigned char* source, std::int32_t length);

// Rows of sixteen bytes in hexadecimal, each followed by its printable
// characters and the offset of the next row, on standard output.
void dump_hex(const unsigned char* data, std::int32_t length);

// The lines before the dump: the signature's length, then its first two
// bytes as the platform hands them back (signature holds at least two).
void print_signature_head(const unsigned char* signature, std::int32_t length);
