// The signature as the report shows it: its head lines, a reversed copy and
// a hex dump. Each is laid out as text first, then printed on the report.
#pragma once

#include <cstdint>
#include <string>

void copy_reversed(unsigned char* destination, const unsigned char* source, std::int32_t length);

// Rows of sixteen bytes in hexadecimal, each followed by its printable
// characters and the offset of the next row.
std::string format_dump_hex(const unsigned char* data, std::int32_t length);
// The same, on standard output.
void dump_hex(const unsigned char* data, std::int32_t length);

// The lines before the dump: the signature's length, then its first two
// bytes as the platform hands them back (signature holds at least two).
std::string format_signature_head(const unsigned char* signature, std::int32_t length);
// The same, on standard output.
void print_signature_head(const unsigned char* signature, std::int32_t length);
