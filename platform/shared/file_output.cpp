#include "platform/shared/file_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The temporary file's name starts with a dot and does not end in the
// path's own suffix: a collector that reads "*.prom" never takes it.
std::string temporary_beside(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + base + ".tmp";
}

}  // namespace

#ifdef _WIN32

bool replace_file(const std::string& path, const std::string& contents, std::string& problem) {
    std::string temporary = temporary_beside(path) + std::to_string(_getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        problem = path + ": no file can be made beside it: " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    written = std::fflush(file) == 0 && written;
    int error = errno;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        problem = temporary + ": " + std::strerror(error);
        std::remove(temporary.c_str());
        return false;
    }
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        problem = path + ": renaming " + temporary + " over it failed (error " + std::to_string(GetLastError()) + ")";
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

#else

bool replace_file(const std::string& path, const std::string& contents, std::string& problem) {
    std::string temporary = temporary_beside(path) + "XXXXXX";
    int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        problem = path + ": no file can be made beside it: " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const std::string& what, int error) {
        problem = what + ": " + std::strerror(error);
        unlink(temporary.c_str());
        return false;
    };
    // Readable by a collector that runs as another user; the text names
    // certificates, which are public, and nothing secret.
    if (fchmod(descriptor, 0644) != 0) {
        int error = errno;
        close(descriptor);
        return fail(temporary, error);
    }
    const char* at = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t written = write(descriptor, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int error = written < 0 ? errno : EIO;
            close(descriptor);
            return fail(temporary, error);
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    // On the disk before the name points at it: a crash leaves the old file
    // or the whole new one.
    if (fsync(descriptor) != 0) {
        int error = errno;
        close(descriptor);
        return fail(temporary, error);
    }
    if (close(descriptor) != 0) return fail(temporary, errno);
    if (rename(temporary.c_str(), path.c_str()) != 0) return fail(path, errno);
    return true;
}

#endif
