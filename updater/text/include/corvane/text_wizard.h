// The wizard in a terminal: the same core and pages as the Qt sheet, drawn as text.
//
// Corvane's own main hands the run over to RunTextWizard when TextModeRequested() says so,
// before it creates any Qt application object (the terminal front-end needs no display);
// the program corvane-text calls RunTextWizard directly.
//
// Thread-safety: both functions are called once, from the program's main thread.
#pragma once

namespace corvane {

// True when the command line asks for the terminal front-end ("--text").
bool TextModeRequested(int argc, char** argv);

// The whole program in the terminal. Options (see --help): --text (ignored here), --yes,
// --retries N, --help. Returns the process exit code: 0 after a completed copy, otherwise
// the number of the message that ended the run; 0 at once for a second instance.
int RunTextWizard(int argc, char** argv);

}  // namespace corvane
