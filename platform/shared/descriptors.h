// The standard descriptors, made sure of before anything else runs.
#pragma once

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file or socket a module opens later takes its number (the report would
// go into it). Read-only, so that a write to a closed standard output or
// error still fails (EBADF), and a report that was not written still ends
// the run with status 1, as one on a full disk does. Nothing to do on
// Windows, whose standard handles are not reused by number.
void open_standard_descriptors();
