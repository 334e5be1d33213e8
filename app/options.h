// The command line, read with getopt_long in the GNU way: --opt=value and
// --opt value, a unique abbreviation of a long option, short options
// grouped, -- ends the options. What it gives goes into the settings
// (platform/shared/settings.h), whose table lists every option.
#pragma once

enum class Asked { run, help, version, usage_error };

// Reads the whole command line into the settings. A usage error (an unknown
// or ambiguous option, one without its value, a value where none is taken,
// a setting's value that is not right) writes its one line on standard
// error; -h wins over -V. Only for a run are the bare arguments named as
// ignored.
Asked read_command_line(int argc, char** argv);
