// A file replaced whole: the new contents are written beside it under a
// temporary name and renamed over it, so that a reader (node_exporter's
// textfile collector) finds the old contents or the new, never a part.
#pragma once

#include <string>

// False when it could not be written, with the reason in problem; the file
// is then left as it was and no temporary file is left behind.
bool replace_file(const std::string& path, const std::string& contents, std::string& problem);
