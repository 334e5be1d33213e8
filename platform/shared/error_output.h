// Standard error, the one way onto it: every line the program writes there
// comes through here and is made printable first (control characters and
// invalid UTF-8 as U+FFFD), whoever wrote the text: a module, the loader, a
// token or the program itself.
#pragma once

#include <string_view>

namespace error_output {

// One line, the line end added; a line end inside the text is replaced as
// every control character is. A line shown in place (show_in_place) is
// cleared first.
void write_line(std::string_view text);

// The program's own fixed line (ASCII, no line end), written without
// allocating: for the last words of a run that has no memory left.
void write_fixed_line(const char* text);
// --quiet: notes are dropped, and nothing is shown in place; the verdict,
// the errors and what the user must do to go on (enter the PIN on the
// reader) are written all the same.
void set_quiet(bool quiet);
bool quiet();
// A line that tells more than the verdict without being an error (a
// certificate's health, what to do next, an argument ignored, what an
// empty store looked at): as write_line, but for --quiet.
void write_note(std::string_view text);

// The program's own text as it stands, no line end added (a prompt, the
// usage): each of its lines made printable.
void write_text(std::string_view text);

// A line shown in place at a terminal (a progress line): written without a
// line end, and cleared by clear_in_place or before the next line. The
// caller shows it only where standard error is a terminal.
void show_in_place(std::string_view text);
void clear_in_place();

}  // namespace error_output
