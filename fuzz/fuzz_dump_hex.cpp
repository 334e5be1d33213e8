// The signature's bytes as the report shows them: reversed into the order
// CryptSignHash gives, then dumped in hexadecimal.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "checks.h"
#include "dump/dump.h"

namespace {

// The dump's layout is not checked here (the tests compare it); only that
// laying out any bytes stays within them, and its size while offsets have
// four digits: the first offset, four characters a byte, ten a full row's
// end, the closing lines.
std::size_t expected_size(std::size_t size) { return 7 + 4 * size + 10 * (size / 16) + 10 + 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::int32_t>(size);
    // Exact-size copies, so that ASan sees a read or write one byte out.
    std::unique_ptr<unsigned char[]> source(new unsigned char[size]);
    std::unique_ptr<unsigned char[]> reversed(new unsigned char[size]);
    std::unique_ptr<unsigned char[]> back(new unsigned char[size]);
    if (size != 0) std::memcpy(source.get(), data, size);

    FUZZ_CHECK(size > 0xffff || format_dump_hex(source.get(), length).size() == expected_size(size));

    copy_reversed(reversed.get(), source.get(), length);
    for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(reversed[i] == source[size - 1 - i]);
    copy_reversed(back.get(), reversed.get(), length);
    FUZZ_CHECK(size == 0 || std::memcmp(back.get(), source.get(), size) == 0);
    FUZZ_CHECK(size > 0xffff || format_dump_hex(reversed.get(), length).size() == expected_size(size));
    return 0;
}
