/*
 * Lets mkdtemp pick and create a unique directory, then deletes the whole tree on destruction
 * unless an environment variable asks to keep it.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sptest {

TempFolder::TempFolder(std::string_view purpose, const std::optional<std::filesystem::path>& parent) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the folder does not end up under the root directory.
    std::string pattern = parent ? parent->string() : (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/signprobe-" + std::string(purpose) + "-XXXXXX";
    // mkdtemp replaces the six X in place, so on success pattern holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    const char* keep = std::getenv("SIGNPROBE_TEST_KEEP_TOKENS");
    if (keep != nullptr && *keep != '\0') {
        std::fprintf(stderr, "keeping folder %s\n", path_.c_str());
        return;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace sptest
