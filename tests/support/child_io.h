// What the tests' child processes need from both of their starters
// (process.cpp, terminal_job.cpp): an environment made from the test's own
// with overrides, and reading what a child wrote without blocking.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace sptest {

// The test's environment (none with `clear`) with `overrides` applied, as
// NAME=value strings.
std::vector<std::string> child_environment(const EnvOverrides& overrides, bool clear = false);

// Makes reads of fd return at once when nothing is there; throws when it
// cannot.
void set_nonblocking(int fd);

// Appends what is readable on a non-blocking fd; false at the end of the
// stream (end of file, or EIO on a pty whose other side is gone).
bool read_some(int fd, std::string& into);

}  // namespace sptest
