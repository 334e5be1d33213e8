// The key-provider record CertGetCertificateContextProperty lays out in a
// caller's buffer, for any strings and buffer size.
//
// Input, little-endian: 4 bytes of buffer size, 4 of provider type, 4 of key
// spec, 1 byte of container length in units, then UTF-16 units: the
// container's, and what follows is the provider's. The size's top bit picks
// a size within 8 bytes of the one needed; clear, any size up to twice it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "checks.h"
#include "platform/linux/record/key_prov_record.h"

namespace {

std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A string of the record: inside the buffer, after the record, terminated
// where its length says and equal to the source.
void check_string(const unsigned char* buffer, DWORD size, LPWSTR text, const std::u16string& expected) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text);
    const std::size_t bytes = (expected.size() + 1) * sizeof(WCHAR);
    FUZZ_CHECK(begin >= buffer + sizeof(CRYPT_KEY_PROV_INFO));
    FUZZ_CHECK(begin + bytes <= buffer + size);
    FUZZ_CHECK(std::memcmp(text, expected.c_str(), bytes) == 0);
}

// The record laid out in a buffer it fits: the two strings where it points,
// apart, and the numbers as given.
void check_record(const unsigned char* buffer, DWORD capacity, const platform::KeyProvSource& source) {
    CRYPT_KEY_PROV_INFO record;
    std::memcpy(&record, buffer, sizeof record);
    check_string(buffer, capacity, record.pwszContainerName, source.container);
    check_string(buffer, capacity, record.pwszProvName, source.provider);
    // The two strings do not overlap.
    const auto* container_end = record.pwszContainerName + source.container.size() + 1;
    const auto* provider_end = record.pwszProvName + source.provider.size() + 1;
    FUZZ_CHECK(container_end <= record.pwszProvName || provider_end <= record.pwszContainerName);
    FUZZ_CHECK(record.dwProvType == source.prov_type);
    FUZZ_CHECK(record.dwKeySpec == source.key_spec);
    FUZZ_CHECK(record.dwFlags == 0);
    FUZZ_CHECK(record.cProvParam == 0);
    FUZZ_CHECK(record.rgProvParam == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 13) return 0;
    const std::uint32_t size_seed = read32(data);
    platform::KeyProvSource source;
    source.prov_type = read32(data + 4);
    source.key_spec = read32(data + 8);
    const std::size_t container_units = data[12];
    std::u16string units;
    for (std::size_t i = 13; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    source.container = units.substr(0, container_units);
    source.provider = units.size() > container_units ? units.substr(container_units) : std::u16string();

    const DWORD needed = static_cast<DWORD>(sizeof(CRYPT_KEY_PROV_INFO) +
                                            (source.container.size() + 1 + source.provider.size() + 1) * sizeof(WCHAR));

    // No size to report into.
    FUZZ_CHECK(platform::layout_key_prov_info(source, nullptr, nullptr) == ERROR_INVALID_PARAMETER);

    // The size query.
    DWORD queried = size_seed;
    FUZZ_CHECK(platform::layout_key_prov_info(source, nullptr, &queried) == ERROR_SUCCESS);
    FUZZ_CHECK(queried == needed);

    DWORD capacity = 0;
    if (size_seed & 0x80000000u) {
        const std::int64_t near = static_cast<std::int64_t>(needed) - 8 + (size_seed & 15);
        capacity = near < 0 ? 0 : static_cast<DWORD>(near);
    } else {
        capacity = size_seed % (2 * needed + 1);
    }
    // Exactly capacity bytes on the heap: ASan reports any write past them.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    std::memset(buffer.get(), 0xA5, capacity);
    DWORD reported = capacity;
    const DWORD error = platform::layout_key_prov_info(source, buffer.get(), &reported);

    FUZZ_CHECK((error == ERROR_SUCCESS) == (capacity >= needed));
    FUZZ_CHECK(reported == needed);
    if (error != ERROR_SUCCESS) {
        FUZZ_CHECK(error == ERROR_MORE_DATA);
        return 0;
    }
    check_record(buffer.get(), capacity, source);
    return 0;
}
