/*
 * Turns the terminal front-end's arguments into a TextOptions record, stopping at the first bad
 * argument with a message meant for the user. TextUsage supplies the matching --help text.
 */
#include "text_options.h"

#include <charconv>

namespace corvane::text_ui {
namespace {

// A count of tries: decimal digits only, at most a few thousand (a larger number in a
// script is a mistake, not a wish to wait for hours).
constexpr uint32_t kMaxRetries = 1000;

// Accepts only plain decimal digits up to kMaxRetries. "12" gives 12; "", "-1" and "+3" fail the
// digit check; "1001" fails the limit. The digit check runs first because from_chars alone would
// accept a leading "-" for a signed type. Here it also rejects any text with a trailing non-digit.
bool ParseCount(const std::string& text, uint32_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxRetries) return false;
  *out = value;
  return true;
}

}  // namespace

// Builds into a local copy, so *out is left untouched whenever an error string is returned.
// Repeated options are allowed, and the last --retries wins.
std::string ParseTextOptions(const std::vector<std::string>& args, TextOptions* out) {
  TextOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--text") continue;  // the switch that brought Corvane here
    if (arg == "--yes" || arg == "-y") {
      options.yes = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--retries" || arg.rfind("--retries=", 0) == 0) {
      std::string value;
      if (arg == "--retries") {
        // A trailing "--retries" with nothing after it is an error, rather than a silent default.
        if (i + 1 >= args.size()) return "--retries needs a number";
        value = args[++i];
      } else {
        // "--retries=" is 10 characters, so "--retries=5" leaves "5" and "--retries=" leaves "",
        // which ParseCount rejects.
        value = arg.substr(10);
      }
      if (!ParseCount(value, &options.retries)) {
        return "--retries takes a number from 0 to " + std::to_string(kMaxRetries) + ", not \"" +
               value + "\"";
      }
    } else {
      // Any other argument is rejected, including positional words.
      return "unknown argument \"" + arg + "\"";
    }
  }
  *out = options;
  // An empty string means success. Callers test for emptiness rather than for a flag.
  return "";
}

std::string TextUsage(const std::string& program) {
  return "Usage: " + program +
         " [--yes] [--retries N]\n"
         "\n"
         "Copies the firmware update package in the current folder onto the memory card of\n"
         "the connected camera, page by page in the terminal.\n"
         "\n"
         "  --yes          answer for the user: Next on every page, the first button of every\n"
         "                 question (OK, Retry, Yes); a question that offers Cancel is\n"
         "                 answered Cancel once it has been answered N times in the run\n"
         "  --retries N    that N (default 3)\n"
         "  --help         this text\n"
         "\n"
         "When standard input is not a terminal and --yes is not given, the program behaves\n"
         "as with --yes: a script cannot answer.\n"
         "\n"
         "Exit status: 0 after a completed copy; otherwise the number of the message that\n"
         "ended the run (33 when the user closed the program); 0 at once, without a word,\n"
         "when the program already runs.\n";
}

}  // namespace corvane::text_ui
