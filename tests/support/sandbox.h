// A test process of its own for tests that start daemons with fixed paths
// (opencryptoki's folders and shared memory, a TPM's ports): the tests run
// in new mount, pid, network and IPC namespaces, so a daemon can be given
// private folders mounted over the system's, listens on a loopback of its
// own, shares memory with no other test, and dies with the test whatever
// the test's end (the namespace's first process takes every process in it
// along when it ends).
#pragma once

namespace sptest {

// Call first thing in main. Returns in the process that runs the tests,
// inside the namespaces, with a private temporary folder (TMPDIR), a
// private /dev/shm, and loopback up.
// The process that called it waits there and exits with the tests' status.
// Listing the tests (--gtest_list_tests) runs in place: it starts nothing.
// Throws std::runtime_error when the namespaces cannot be made.
void enter_sandbox(int argc, char** argv);

// Whether this process runs inside enter_sandbox's namespaces: fixtures
// that mount over system folders refuse to run anywhere else.
bool in_sandbox();

}  // namespace sptest
