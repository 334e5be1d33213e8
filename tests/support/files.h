// Files the tests write for the programs they run.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <string_view>

#include "support/bytes.h"

namespace sptest {

// Writes content to file, replacing it; throws when it cannot.
inline void write_binary_file(const std::filesystem::path& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// The whole content of file; throws when it cannot be read.
inline Bytes read_binary_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sptest
