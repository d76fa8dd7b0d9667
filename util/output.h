#pragma once

#include <string_view>

namespace mevo {

// Writes text to standard output at once, unbuffered, so that every message
// is out before the process ends on any path. A reader that went away or a
// closed standard output must not stop the work, so failures are ignored.
void Print(std::string_view text);

// Points standard input, output and error at /dev/null where they are closed,
// so that no file the program opens can take their numbers and receive its
// messages. Also ignores SIGPIPE, so that a closed pipe cannot end the run.
void PrepareStandardStreams();

}  // namespace mevo
