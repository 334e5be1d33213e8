// The reversed copy and the hex dump, as standalone byte-block operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/dump.h"

namespace {

// Checks format_dump_hex, format_signature_head and copy_reversed on blocks held in memory,
// comparing exact text or bytes. The DumpCase table goes through dump_of in one parameterised
// test. The single tests add long offsets, negative lengths with no block behind them, and the
// byte just past the destination.
std::string dump_of(const std::vector<unsigned char>& bytes) {
    return format_dump_hex(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Values wrap past 255; counting(0x41, 32) gives 0x41 to 0x60.
std::vector<unsigned char> counting(int from, int count) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(from + i));
    return bytes;
}

struct DumpCase {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* expected;
};

// Named in test listings by its name, not its bytes.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class Dump : public testing::TestWithParam<DumpCase> {};

TEST_P(Dump, PrintsRowsCharactersAndOffsets) { EXPECT_EQ(dump_of(GetParam().bytes), GetParam().expected); }

// A short last row is not padded: its characters follow two spaces after the last byte. Thirty-two
// bytes fill two rows, so an empty row at 0020 precedes the closing offset.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Dump,
    testing::Values(
        DumpCase{"TwentyBytes", counting(0x00, 20),
                 "  0000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\n"
                 "  0010  10 11 12 13  ....\n"
                 "  0014 \n"},
        DumpCase{"ThirtyTwoBytes", counting(0x41, 32),
                 "  0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
                 "  0010  51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f 60  QRSTUVWXYZ[\\]^_`\n"
                 "  0020   \n"
                 "  0020 \n"},
        DumpCase{"Empty", {}, "  0000   \n  0000 \n"},
        // Printable ASCII as itself; space, tilde at the edges; DEL, controls
        // and every byte from 0x80 up as dots.
        DumpCase{"CharacterClasses",
                 {0x20, 0x7e, 0x7f, 0x1f, 0x00, 0x80, 0xff, 0x41, 0x09, 0x0a, 0xa0, 0x25, 0x73},
                 "  0000  20 7e 7f 1f 00 80 ff 41 09 0a a0 25 73   ~.....A...%s\n"
                 "  000d \n"}),
    [](const testing::TestParamInfo<DumpCase>& param) { return std::string(param.param.name); });

TEST(Dump, OffsetsGrowPastFourDigits) {
    // 0x10010 bytes end in a full row at 0x10000, where the offset needs a fifth digit.
    std::string out = dump_of(std::vector<unsigned char>(0x10010, 0x61));
    const std::string tail =
        "  10000  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa\n"
        "  10010   \n"
        "  10010 \n";
    // Without this stop a shorter dump would make the unsigned difference below wrap.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// The closing offset is the length as unsigned 32-bit hexadecimal, so -5 shows as fffffffb.
TEST(Dump, NegativeLengthReadsNoByte) { EXPECT_EQ(format_dump_hex(nullptr, -5), "  0000   \n  fffffffb \n"); }

// The head runs on from the length into the first byte's line; the bytes
// are unsigned.
TEST(SignatureHead, LengthThenFirstTwoBytes) {
    const unsigned char signature[] = {0xff, 0x07, 0x80};
    // The length is printed as given, here 256 for an array of three bytes. A signed reading would
    // show 0xff as -1.
    EXPECT_EQ(format_signature_head(signature, 256),
              "signature length = 256signature first val (decimal)= 255\n"
              "signature second val (decimal)= 7\n");
}

TEST(CopyReversed, ReversesAnyLength) {
    struct Case {
        std::vector<unsigned char> in, out;
    } cases[] = {{{1, 2, 3}, {3, 2, 1}}, {{7}, {7}}, {{}, {}}, {{1, 2, 3, 4}, {4, 3, 2, 1}}};
    for (const Case& c : cases) {
        // One byte more than the copy needs, filled with 0xEE, so a write just past the end is
        // noticed even for an empty block.
        std::vector<unsigned char> destination(c.in.size() + 1, 0xEE);
        copy_reversed(destination.data(), c.in.data(), static_cast<std::int32_t>(c.in.size()));
        EXPECT_EQ(std::vector<unsigned char>(destination.begin(), destination.end() - 1), c.out);
        EXPECT_EQ(destination.back(), 0xEE) << "writes no byte past the length";
    }
    unsigned char untouched = 0xEE;
    copy_reversed(&untouched, nullptr, -1);
    EXPECT_EQ(untouched, 0xEE);
}

}  // namespace
