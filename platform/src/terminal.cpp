/*
 * Reports whether standard input or output is attached to a terminal.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace plat {

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace plat
