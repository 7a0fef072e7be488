// corvane-text: the wizard in a terminal (the same run as Corvane --text).
#include "corvane/text_wizard.h"

int main(int argc, char** argv) { return corvane::RunTextWizard(argc, argv); }
