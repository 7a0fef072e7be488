// The program's standard streams as the user sees them: a terminal or something else (a
// pipe, a file, /dev/null).
//
// Thread-safety: thread-safe (the answers are asked of the system at each call).
#pragma once

namespace plat {

// True when standard input is a terminal, so that a person can answer questions.
bool standard_input_is_terminal();
// True when standard output is a terminal (a line may then be redrawn in place).
bool standard_output_is_terminal();

}  // namespace plat
