// The wizard's resources: its string table and its dialog templates.
//
// Both are text files under updater/resources/ (strings.txt, dialogs.txt), embedded into
// the program at build time so that no file beside the program can go missing or be
// replaced. The core and every front-end read texts and layouts only from here; no text of
// the wizard is written anywhere else.
//
// Thread-safety: the embedded tables are parsed once, on first use, under a
// function-local static; afterwards every function here only reads and may be called
// from any thread. The returned references and views stay valid for the whole run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Numbers of the texts the core names in code. Every other text is reached by the number
// a table of the wizard carries (messages of the checks and of the copy).
namespace text {
constexpr uint32_t kCaption = 26;           // caption of every message box
constexpr uint32_t kCloseThisProgram = 33;  // ConfirmClose
constexpr uint32_t kCopying = 34;           // progress dialog row 1001
constexpr uint32_t kDescriptorName = 35;    // "\FirmInfo.txt"
constexpr uint32_t kSectionFolders = 36;    // "Firmware Folder Name"
constexpr uint32_t kSectionModels = 37;     // "Camera Model Name"
constexpr uint32_t kSectionVersion = 38;    // "Firmware Version"
constexpr uint32_t kSectionCapacity = 39;   // "CF Capacity"
constexpr uint32_t kSectionFiles = 78;      // "Firmware File Name"
constexpr uint32_t kReadmeCommand = 69;     // "\notepad.exe " (not used on this host)
constexpr uint32_t kInstanceMutex = 70;     // "KavroTamselUtility"
constexpr uint32_t kReadmeName = 71;        // "\readme.txt"
constexpr uint32_t kFinish = 72;
constexpr uint32_t kCancel = 73;
constexpr uint32_t kBack = 74;
constexpr uint32_t kNext = 75;
constexpr uint32_t kErrorDialogMutex = 76;  // "KavroTamselUtilityErrorDialog"
constexpr uint32_t kNotAdministrator = 82;
}  // namespace text

// Texts are loaded into buffers of this size (with the terminating NUL), as the original
// string loading did; LoadText cuts longer texts the same way.
constexpr size_t kTextBufferSize = 1024;

// A string table: text number -> bytes of the text (escapes resolved).
class StringTable {
 public:
  // Parses the strings.txt format. Returns 0, or the 1-based number of the first line
  // that is not a comment, an empty line or `<number> "<text>"` (also a repeated number).
  static int Parse(std::string_view data, StringTable* out);

  // The text numbered id, or an empty view when the table has none.
  std::string_view Text(uint32_t id) const;
  bool Has(uint32_t id) const { return texts_.count(id) != 0; }
  const std::map<uint32_t, std::string>& all() const { return texts_; }

 private:
  std::map<uint32_t, std::string> texts_;
};

enum class ControlKind { kStatic, kEdit, kProgress };

struct DialogControl {
  ControlKind kind = ControlKind::kStatic;
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // dialog units
  std::string windowClass;  // only when the template names one ("msctls_progress32")
  std::string text;         // initial text, "" when none
  bool multiline = false;
  bool hidden = false;
  bool border = false;
};

struct DialogTemplate {
  uint32_t id = 0;
  std::string name;  // WelcomePage, InstructionsPage, ConfirmPage, FinishPage, ProgressDialog
  int width = 0, height = 0;
  std::string fontFace;
  int fontPoints = 0;
  bool hasCaption = false;
  std::string caption;
  bool systemMenu = true;
  std::vector<DialogControl> controls;  // in template order

  const DialogControl* Find(uint32_t controlId) const;
};

class DialogTable {
 public:
  // Parses the dialogs.txt format; returns 0 or the 1-based number of the first bad line.
  static int Parse(std::string_view data, DialogTable* out);

  const DialogTemplate* Find(uint32_t dialogId) const;
  const std::vector<DialogTemplate>& all() const { return dialogs_; }

 private:
  std::vector<DialogTemplate> dialogs_;
};

// The program's own tables, embedded at build time.
const StringTable& Strings();
const DialogTable& Dialogs();

// The text numbered id as the original program loaded it: at most kTextBufferSize - 1
// bytes; "" when the table has no such text.
std::string LoadText(uint32_t id);

}  // namespace corvane
