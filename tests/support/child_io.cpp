/*
 * Prepares and drains child processes: one function turns the test's `environ` plus overrides into
 * NAME=value strings, the other two serve descriptors. A descriptor must go through
 * set_nonblocking before read_some, whose loop would otherwise block once the data runs out.
 */
#include "support/child_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace sptest {

std::vector<std::string> child_environment(const EnvOverrides& overrides, bool clear) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; !clear && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : overrides) {
        // An override without a value removes the variable, while an empty string keeps it as
        // "NAME=".
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("fcntl O_NONBLOCK: ") + std::strerror(errno));
    }
}

bool read_some(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Reached at end of file (n is 0) or on an error. Only "nothing there yet" promises more,
        // so other errors also end the stream.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace sptest
