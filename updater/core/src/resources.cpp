// Reader of the string table and dialog templates (formats described in
// updater/resources/strings.txt and dialogs.txt).
#include "corvane/resources.h"

#include <charconv>

#include "resources_data.h"

namespace corvane {
namespace {

// One word or quoted text of a line; the parsers refuse a quoted token where a number, id or
// keyword is due.
struct Token {
  std::string value;
  bool quoted = false;
};

// Splits one line into blank-separated words and quoted texts. False on an unterminated
// quote or an unknown escape.
bool Tokenize(std::string_view line, std::vector<Token>* out) {
  // Blanks and tabs separate tokens and any other byte starts one, so a line of only blanks yields
  // no tokens.
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    Token tok;
    if (c == '"') {
      tok.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (i >= line.size()) return false;
          char e = line[i++];
          if (e == 'n') {
            tok.value += '\n';
          } else if (e == '\\' || e == '"') {
            tok.value += e;
          } else {
            return false;
          }
        } else {
          tok.value += d;
        }
      }
      if (!closed) return false;
      // A quoted text must stand alone, not glued to the next word.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') return false;
    } else {
      // A word ends at a blank or a quote, so ab"c" yields the word ab and then the quoted text c;
      // only a closing quote must be followed by a blank.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '"') {
        tok.value += line[i++];
      }
    }
    out->push_back(std::move(tok));
  }
  return true;
}

bool ToNumber(const Token& tok, int* out) {
  if (tok.quoted || tok.value.empty()) return false;
  const char* first = tok.value.data();
  const char* last = first + tok.value.size();
  // from_chars takes no leading blank or plus sign, and a number outside int fails; ptr == last
  // refuses trailing bytes such as 12px.
  auto [ptr, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && ptr == last;
}

bool ToId(const Token& tok, uint32_t* out) {
  // Negative numbers are refused, so ids run from 0 to INT_MAX.
  int v = 0;
  if (!ToNumber(tok, &v) || v < 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Calls fn(lineNumber, lineWithoutBreak) for every line that is not a comment or empty;
// returns the first non-zero result of fn.
template <typename Fn>
int ForEachLine(std::string_view data, Fn fn) {
  // Counts every line, comments and blank ones included, so the number handed to fn and returned
  // on failure is the 1-based line of the file.
  int number = 0;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    // After the last newline, start passes the size and ends the loop; a final line without a
    // newline is still taken.
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a '#' in the first column makes a comment; an indented one reaches the tokenizer and
    // fails as an unknown line.
    if (line.empty() || line[0] == '#') continue;
    if (int r = fn(number, line); r != 0) return r;
  }
  return 0;
}

}  // namespace

int StringTable::Parse(std::string_view data, StringTable* out) {
  // Filled apart from *out, which is replaced only when every line parsed, so a failure leaves the
  // caller's table as it was.
  StringTable table;
  int r = ForEachLine(data, [&](int number, std::string_view line) {
    std::vector<Token> toks;
    uint32_t id = 0;
    // Each line is exactly an id and a quoted text; a repeated id fails the line.
    if (!Tokenize(line, &toks) || toks.size() != 2 || !ToId(toks[0], &id) || !toks[1].quoted ||
        table.texts_.count(id) != 0) {
      return number;
    }
    table.texts_.emplace(id, std::move(toks[1].value));
    return 0;
  });
  if (r == 0) *out = std::move(table);
  return r;
}

std::string_view StringTable::Text(uint32_t id) const {
  auto it = texts_.find(id);
  // An unknown id gives an empty view; a found one points into the table and lives as long as it
  // does.
  return it == texts_.end() ? std::string_view() : std::string_view(it->second);
}

const DialogControl* DialogTemplate::Find(uint32_t controlId) const {
  for (const DialogControl& c : controls) {
    if (c.id == controlId) return &c;
  }
  return nullptr;
}

int DialogTable::Parse(std::string_view data, DialogTable* out) {
  // Control lines attach to the latest dialog line, so file order decides which dialog owns a
  // control; a control before any dialog fails.
  DialogTable table;
  int r = ForEachLine(data, [&](int number, std::string_view line) {
    std::vector<Token> toks;
    if (!Tokenize(line, &toks) || toks.empty() || toks[0].quoted) return number;
    const std::string& head = toks[0].value;
    if (head == "dialog") {
      DialogTemplate d;
      // A dialog line is id, unquoted name, width and height, then options; ids must differ across
      // dialogs.
      if (toks.size() < 5 || !ToId(toks[1], &d.id) || toks[2].quoted ||
          !ToNumber(toks[3], &d.width) || !ToNumber(toks[4], &d.height) ||
          table.Find(d.id) != nullptr) {
        return number;
      }
      d.name = toks[2].value;
      for (size_t i = 5; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.quoted) return number;
        // font takes a quoted face and a point size, caption a quoted text; an option missing its
        // arguments falls to the last branch and fails the line.
        if (t.value == "font" && i + 2 < toks.size() && toks[i + 1].quoted &&
            ToNumber(toks[i + 2], &d.fontPoints)) {
          d.fontFace = toks[i + 1].value;
          i += 2;
        } else if (t.value == "caption" && i + 1 < toks.size() && toks[i + 1].quoted) {
          d.hasCaption = true;
          d.caption = toks[++i].value;
        } else if (t.value == "nosysmenu") {
          d.systemMenu = false;
        } else {
          return number;
        }
      }
      table.dialogs_.push_back(std::move(d));
      return 0;
    }
    DialogControl c;
    if (head == "static") {
      c.kind = ControlKind::kStatic;
    } else if (head == "edit") {
      c.kind = ControlKind::kEdit;
    } else if (head == "progress") {
      c.kind = ControlKind::kProgress;
    } else {
      return number;
    }
    // A control line is id, x, y, width and height, then options; its id need only differ from the
    // other controls of the same dialog.
    if (table.dialogs_.empty() || toks.size() < 6 || !ToId(toks[1], &c.id) ||
        !ToNumber(toks[2], &c.x) || !ToNumber(toks[3], &c.y) || !ToNumber(toks[4], &c.width) ||
        !ToNumber(toks[5], &c.height) || table.dialogs_.back().Find(c.id) != nullptr) {
      return number;
    }
    for (size_t i = 6; i < toks.size(); ++i) {
      const Token& t = toks[i];
      if (t.quoted) return number;
      if (t.value == "class" && i + 1 < toks.size() && toks[i + 1].quoted) {
        c.windowClass = toks[++i].value;
      } else if (t.value == "text" && i + 1 < toks.size() && toks[i + 1].quoted) {
        c.text = toks[++i].value;
      } else if (t.value == "multiline") {
        c.multiline = true;
      } else if (t.value == "hidden") {
        c.hidden = true;
      } else if (t.value == "border") {
        c.border = true;
      } else {
        return number;
      }
    }
    table.dialogs_.back().controls.push_back(std::move(c));
    return 0;
  });
  if (r == 0) *out = std::move(table);
  return r;
}

const DialogTemplate* DialogTable::Find(uint32_t dialogId) const {
  for (const DialogTemplate& d : dialogs_) {
    if (d.id == dialogId) return &d;
  }
  return nullptr;
}

// The embedded files are part of the build and checked by the tests, so a parse failure
// here is a build fault; the tables are then left empty rather than half filled.
const StringTable& Strings() {
  // Parsed once, on the first call; later calls return the same table.
  static const StringTable table = [] {
    StringTable t;
    StringTable::Parse(resources::StringTableText(), &t);
    return t;
  }();
  return table;
}

const DialogTable& Dialogs() {
  static const DialogTable table = [] {
    DialogTable t;
    DialogTable::Parse(resources::DialogTableText(), &t);
    return t;
  }();
  return table;
}

std::string LoadText(uint32_t id) {
  std::string_view t = Strings().Text(id);
  // A text longer than kTextBufferSize - 1 bytes is cut to that length, as a buffer of
  // kTextBufferSize bytes with its NUL would hold it.
  if (t.size() > kTextBufferSize - 1) t = t.substr(0, kTextBufferSize - 1);
  return std::string(t);
}

}  // namespace corvane
