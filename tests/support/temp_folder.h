// Temporary folders for what the tests make: tokens, databases, homes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sptest {

// A new folder "signprobe-<purpose>-XXXXXX" under `parent` (default $TMPDIR,
// else /tmp), removed with its content by the destructor; kept when
// SIGNPROBE_TEST_KEEP_TOKENS is set, for debugging.
class TempFolder {
public:
    explicit TempFolder(std::string_view purpose, const std::optional<std::filesystem::path>& parent = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace sptest
