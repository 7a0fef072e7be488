// The terminal front-end's command line.
//
// Thread-safety: plain functions over plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::text_ui {

struct TextOptions {
  // Answer every page and question without asking (see --help).
  bool yes = false;
  // How often a question that offers Cancel is answered with its first button in --yes
  // mode before it is answered Cancel.
  uint32_t retries = 3;
  bool help = false;
};

// Parses argv[1..]. Returns "" or what is wrong with the command line (for the user).
std::string ParseTextOptions(const std::vector<std::string>& args, TextOptions* out);

// The --help text; program is the name the user called the program by.
std::string TextUsage(const std::string& program);

}  // namespace corvane::text_ui
