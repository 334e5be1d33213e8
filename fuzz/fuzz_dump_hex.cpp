// The signature's bytes as the report shows them: reversed into the order
// CryptSignHash gives, then dumped in hexadecimal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "checks.h"
#include "dump/dump.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dump itself is not checked here (the tests compare it); only that
    // printing any bytes stays within them.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::int32_t>(size);
    // Exact-size copies, so that ASan sees a read or write one byte out.
    std::unique_ptr<unsigned char[]> source(new unsigned char[size]);
    std::unique_ptr<unsigned char[]> reversed(new unsigned char[size]);
    std::unique_ptr<unsigned char[]> back(new unsigned char[size]);
    if (size != 0) std::memcpy(source.get(), data, size);

    dump_hex(source.get(), length);

    copy_reversed(reversed.get(), source.get(), length);
    for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(reversed[i] == source[size - 1 - i]);
    copy_reversed(back.get(), reversed.get(), length);
    FUZZ_CHECK(size == 0 || std::memcmp(back.get(), source.get(), size) == 0);
    dump_hex(reversed.get(), length);
    return 0;
}
