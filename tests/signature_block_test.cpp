// The tests' own account of the signature block (support/signature_block.h),
// which the run tests' expected reports are made with, held to the literal
// text of the report's examples; it shares no code with the program.
#include <gtest/gtest.h>

#include <string>

#include "support/signature_block.h"

namespace {

using sptest::Bytes;

Bytes counting(int from, int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(from + i));
    return bytes;
}

struct DumpCase {
    const char* name;
    Bytes bytes;
    std::string expected;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class ExpectedDump : public testing::TestWithParam<DumpCase> {};

TEST_P(ExpectedDump, IsTheLiteralText) { EXPECT_EQ(sptest::expected_dump(GetParam().bytes), GetParam().expected); }

// Each written out by hand from the examples' wording: sixteen pairs then
// two spaces and the characters; the closing offset line; a multiple of
// sixteen with its empty row; eight full rows of a 128-byte signature.
INSTANTIATE_TEST_SUITE_P(
    Examples, ExpectedDump,
    testing::Values(DumpCase{"TwentyBytes", counting(0x00, 20),
                             "  0000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\n"
                             "  0010  10 11 12 13  ....\n"
                             "  0014 \n"},
                    DumpCase{"ThirtyTwoBytes", counting(0x61, 32),
                             "  0000  61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"
                             "  0010  71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f 80  qrstuvwxyz{|}~..\n"
                             "  0020   \n"
                             "  0020 \n"},
                    DumpCase{"NoByte", {}, "  0000   \n  0000 \n"},
                    DumpCase{
                        "Edges", {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff}, "  0000  1f 20 7e 7f 80 ff  . ~...\n  0006 \n"},
                    DumpCase{"OneHundredTwentyEightBytes", Bytes(128, 0x41),
                             "  0000  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0010  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0020  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0030  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0040  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0050  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0060  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0070  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
                             "  0080   \n"
                             "  0080 \n"}),
    [](const testing::TestParamInfo<DumpCase>& param) { return std::string(param.param.name); });

TEST(ExpectedDump, OffsetsGrowPastFourDigits) {
    std::string dump = sptest::expected_dump(Bytes(0x10001, 0x2e));
    const std::string tail =
        "  fff0  2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e  ................\n"
        "  10000  2e  .\n"
        "  10001 \n";
    ASSERT_GE(dump.size(), tail.size());
    EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
}

// The head shows the handed-back order, the dump the signature's own; the
// length runs on into the first byte's line.
TEST(ExpectedSignatureBlock, HeadOfTheReversedBytesThenTheirDump) {
    EXPECT_EQ(sptest::expected_signature_block({0x01, 0x02, 0xfe}),
              "signature length = 3signature first val (decimal)= 254\n"
              "signature second val (decimal)= 2\n"
              "  0000  01 02 fe  ...\n"
              "  0003 \n");
    EXPECT_EQ(sptest::expected_signature_block({0x41}),
              "signature length = 1signature first val (decimal)= 65\n"
              "signature second val (decimal)= 0\n"
              "  0000  41  A\n"
              "  0001 \n");
}

TEST(ReadSignatureDump, ReadsTheBytesOfAReportsDump) {
    const std::string report =
        "with CryptSignHash...\n"
        "signature length = 18signature first val (decimal)= 17\n"
        "signature second val (decimal)= 16\n"
        "  0000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\n"
        "  0010  10 11  ..\n"
        "  0012 \n"
        "\n***\nend\n***\n";
    EXPECT_EQ(sptest::read_signature_dump(report), counting(0, 18));
}

TEST(ReadSignatureDump, RefusesWhatIsNotADump) {
    const std::string head =
        "signature length = 2signature first val (decimal)= 1\nsignature second val (decimal)= 2\n";
    for (const std::string& report : {std::string("no signature here\n"),
                                      "x" + head + "  0001  01 02  ..\n  0002 \n",  // wrong first offset
                                      "x" + head + "  0000  01 02  ..",             // cut off
                                      "x" + head}) {
        EXPECT_EQ(sptest::read_signature_dump(report), std::nullopt) << report;
    }
}

}  // namespace
