#include "corvane/text_wizard.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "platform/terminal.h"
#include "text_options.h"
#include "text_user_interface.h"

namespace corvane {

bool TextModeRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--text") return true;
  }
  return false;
}

int RunTextWizard(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "corvane-text";

  text_ui::TextOptions options;
  if (const std::string problem = text_ui::ParseTextOptions(args, &options); !problem.empty()) {
    std::cerr << program << ": " << problem << "\n" << text_ui::TextUsage(program);
    return 2;
  }
  if (options.help) {
    std::cout << text_ui::TextUsage(program);
    return 0;
  }
  // Nobody can answer a question on a pipe or a file: the program answers as --yes does.
  if (!plat::standard_input_is_terminal()) options.yes = true;

  text_ui::TextSettings settings;
  settings.yes = options.yes;
  settings.retries = options.retries;
  settings.redrawProgress = plat::standard_output_is_terminal();
  text_ui::TextUserInterface ui(std::cin, std::cout, settings);

  ResetWizardFlags();
  InstallUserInterface(&ui);
  bool sheetShown = false;
  const int code = RunProgram(ui, [&ui, &sheetShown] {
    sheetShown = true;
    FirmwarePackage package;
    std::unique_ptr<WizardOperations> operations = MakeWizardOperations(ui);
    if (!operations) return -1;
    Wizard wizard(ui, *operations, package);
    return ui.RunSheet(wizard);
  });
  InstallUserInterface(nullptr);
  // The refusal at start is the message that ended the run, although the program entry
  // reports 0 for it.
  if (!sheetShown && ui.EndingMessage() == text::kNotAdministrator) {
    return static_cast<int>(text::kNotAdministrator);
  }
  return code;
}

}  // namespace corvane
