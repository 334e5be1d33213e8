// The signature block of a report, made and read by the tests' own account
// of it (support/signature_block.h), for the scripts that check reports
// outside the test programs (the Windows check, the package check, bench).
//
//   signature-dump show HEX   prints the lines a run prints for a signature
//                             whose bytes, as PKCS#11 and OpenSSL give them,
//                             are HEX (the platform hands them back reversed,
//                             the run reverses them again)
//   signature-dump read       prints, in hexadecimal, the bytes of the first
//                             signature dump in the report on standard input
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "support/bytes.h"
#include "support/signature_block.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // The report's bytes as they are: "\n" line ends, both ways.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    if (argc == 3 && std::strcmp(argv[1], "show") == 0) {
        sptest::Bytes bytes = sptest::from_hex(argv[2]);
        if (2 * bytes.size() != std::strlen(argv[2])) {
            std::fprintf(stderr, "signature-dump: not hexadecimal: %s\n", argv[2]);
            return 2;
        }
        std::fputs(sptest::expected_signature_block(bytes).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
        std::string report((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::optional<sptest::Bytes> bytes = sptest::read_signature_dump(report);
        if (!bytes) {
            std::fprintf(stderr, "signature-dump: no signature dump on standard input\n");
            return 1;
        }
        std::printf("%s\n", sptest::to_hex(*bytes).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: signature-dump show HEX | signature-dump read <report\n");
    return 2;
}
