// The tests' own account of how a report shows a signature, written from
// the report's rules and sharing nothing with the program's code: what a
// run prints for a signature, and the signature read back from a report.
//
// The platform hands a signature back least significant byte first and the
// run reverses it again, so the head lines show the handed-back order's
// first two bytes while the dump shows the signature as PKCS#11 and OpenSSL
// give it. The dump is a line per row of sixteen bytes: two spaces, the
// row's offset (lower-case hexadecimal, four digits at least), a space, then
// " hh" for each byte, two spaces and the bytes' characters (0x20 to 0x7e as
// themselves, every other byte as a dot). After the full rows comes the row
// of what is left, even when nothing is; then a line with the length as the
// offset and a space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace sptest {

namespace signature_block_detail {

inline std::string offset_text(std::size_t offset) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[offset % 16]);
        offset /= 16;
    } while (offset != 0);
    while (text.size() < 4) text.insert(text.begin(), '0');
    return text;
}

inline std::string row_text(const Bytes& bytes, std::size_t from, std::size_t count) {
    std::string hex, characters;
    for (std::size_t i = from; i < from + count; ++i) {
        hex += " " + to_hex(Bytes{bytes[i]});
        characters += bytes[i] >= 0x20 && bytes[i] <= 0x7e ? static_cast<char>(bytes[i]) : '.';
    }
    return "  " + offset_text(from) + " " + hex + "  " + characters + "\n";
}

inline bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace signature_block_detail

// The dump lines of these bytes, in the order given.
inline std::string expected_dump(const Bytes& bytes) {
    using namespace signature_block_detail;
    std::size_t full_rows = bytes.size() / 16;
    std::string out;
    for (std::size_t row = 0; row < full_rows; ++row) out += row_text(bytes, 16 * row, 16);
    out += row_text(bytes, 16 * full_rows, bytes.size() - 16 * full_rows);
    return out + "  " + offset_text(bytes.size()) + " \n";
}

// The head lines of a signature as the platform hands it back. The run's
// buffer starts zeroed: a signature shorter than two bytes shows zeros.
inline std::string expected_signature_head(const Bytes& handed_back) {
    auto byte = [&](std::size_t i) { return std::to_string(i < handed_back.size() ? handed_back[i] : 0); };
    return "signature length = " + std::to_string(handed_back.size()) + "signature first val (decimal)= " + byte(0) +
           "\nsignature second val (decimal)= " + byte(1) + "\n";
}

// What a run prints for a signature whose bytes, as PKCS#11 and OpenSSL
// give them, are `standard`.
inline std::string expected_signature_block(const Bytes& standard) {
    return expected_signature_head(Bytes(standard.rbegin(), standard.rend())) + expected_dump(standard);
}

// The bytes of the first dump after the head lines of a report, each row's
// offset checked; nothing when the report holds no well-formed dump.
inline std::optional<Bytes> read_signature_dump(std::string_view report) {
    using namespace signature_block_detail;
    const std::string_view head = "\nsignature second val (decimal)= ";
    std::size_t at = report.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    at = report.find('\n', at + head.size());
    Bytes bytes;
    while (at != std::string_view::npos) {
        std::size_t end = report.find('\n', at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = report.substr(at + 1, end - at - 1);
        std::string offset = "  " + offset_text(bytes.size()) + " ";
        if (line.substr(0, offset.size()) != offset) return std::nullopt;
        std::size_t p = offset.size();
        std::size_t in_row = 0;
        while (in_row < 16 && p + 3 <= line.size() && line[p] == ' ' && is_hex_digit(line[p + 1]) &&
               is_hex_digit(line[p + 2])) {
            bytes.push_back(from_hex(line.substr(p + 1, 2)).at(0));
            p += 3;
            ++in_row;
        }
        if (in_row < 16) return bytes;
        at = end;
    }
    return std::nullopt;
}

}  // namespace sptest
