// The embedded string table and dialog templates, and the reader of their formats.
#include "corvane/resources.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The string table must hold exactly these ids. Each one must be present, and the size check rules
// out any extra entry because the ids are unique. Adding or removing a text therefore means
// editing this list, and gaps such as 13, 21 or 46 must stay empty.
TEST(Resources, EveryTextOfTheWizardIsInTheTable) {
  const uint32_t ids[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18, 19,
                          20, 23, 26, 27, 28, 29, 30, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                          43, 44, 45, 47, 48, 49, 51, 52, 53, 54, 55, 56, 57, 58, 59, 63, 64, 65,
                          66, 67, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82};
  // Streaming the id into the failure message names the id that is missing.
  for (uint32_t id : ids) EXPECT_TRUE(Strings().Has(id)) << id;
  EXPECT_EQ(Strings().all().size(), std::size(ids));
}

// Texts whose bytes are easy to get wrong: closing blanks, blanks before a line break,
// backslashes, quotes, an empty line inside a text.
TEST(Resources, TextsAreKeptByteForByte) {
  // The literals are C escapes decoded by the compiler: "\\" is one backslash and "\n" one line
  // feed. These are the bytes the table reader must produce from the table's own escapes.
  struct Case {
    uint32_t id;
    const char* text;
  } cases[] = {
      {14, "4.  Click the [Next] button after you have finished the procedures above. "},
      {16, "Camera Model:  "},
      {26, "Tamsel"},
      {35, "\\FirmInfo.txt"},
      {41, "\"FirmInfo.txt\" cannot be found.\nClick [OK] to close the program."},
      {43, "\"FirmInfo.txt\" is incorrect. \nClick [OK] to close the program."},
      {48,
       "No camera detected.\n Check power and cable connection.\nClick [OK] to close the "
       "program."},
      {69, "\\notepad.exe "},
      {71, "\\readme.txt"},
      {74, "< Back"},
      {76, "KavroTamselUtilityErrorDialog"},
      {77,
       "The camera is busy and cannot respond.\n\nIf the LCD monitor of the camera is turned "
       "on, turn it off.\nClick Retry to try again or click Cancel to disconnect the camera."},
      {78, "Firmware File Name"},
  };
  // The whole text is compared. A trimmed closing blank (ids 14, 16, 69) or a lost blank before a
  // line break (ids 43, 48) would fail here.
  for (const Case& c : cases) EXPECT_EQ(Strings().Text(c.id), c.text) << c.id;
  // Id 13 is absent from the table (see the id list above), and Text gives an empty string for it
  // rather than failing.
  EXPECT_EQ(Strings().Text(13), "");
  // The free function LoadText is checked as well, on id 70.
  EXPECT_EQ(LoadText(70), "KavroTamselUtility");
}

// Each of pages 129 to 132 is 290 by 160 with eleven controls. Row i sits at y = 9 + 15 * i, so
// the rows start at 9, 24, ..., 144, and the last one ends at 153, inside the height of 160.
TEST(Resources, PageTemplatesHaveTenRowsFifteenUnitsApartAndAHiddenEdit) {
  struct Page {
    uint32_t id;
    const char* name;
    // Rows are listed top to bottom, and a row's position comes from its array index, not its id.
    // The welcome page skips 1108 and 1110, so the ids need not be consecutive.
    uint32_t rows[10];
    uint32_t edit;
  } pages[] = {
      {129, "WelcomePage", {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1109, 1111}, 1115},
      {130, "InstructionsPage", {1200, 1201, 1202, 1203, 1204, 1205, 1206, 1207, 1208, 1209}, 1211},
      {131, "ConfirmPage", {1300, 1301, 1302, 1303, 1304, 1305, 1306, 1307, 1308, 1309}, 1311},
      {132, "FinishPage", {1400, 1401, 1402, 1403, 1404, 1405, 1406, 1407, 1408, 1409}, 1411},
  };
  for (const Page& p : pages) {
    const DialogTemplate* d = Dialogs().Find(p.id);
    ASSERT_NE(d, nullptr) << p.id;
    EXPECT_EQ(d->name, p.name);
    EXPECT_EQ(d->width, 290);
    EXPECT_EQ(d->height, 160);
    EXPECT_EQ(d->fontFace, "MS Sans Serif");
    EXPECT_EQ(d->fontPoints, 8);
    // Only the welcome page, 129, has a caption; its text is checked after the loop.
    EXPECT_EQ(d->hasCaption, p.id == 129);
    // Eleven is the ten rows plus the hidden edit, so any extra control fails here.
    EXPECT_EQ(d->controls.size(), 11u);
    for (int i = 0; i < 10; ++i) {
      // Find returns null for an unknown control id. The ASSERT ends the test before the null
      // could be dereferenced.
      const DialogControl* c = d->Find(p.rows[i]);
      ASSERT_NE(c, nullptr) << p.rows[i];
      EXPECT_EQ(c->kind, ControlKind::kStatic);
      EXPECT_EQ(c->x, 0);
      EXPECT_EQ(c->y, 9 + 15 * i);
      EXPECT_EQ(c->width, 290);
      EXPECT_EQ(c->height, 9);
      EXPECT_FALSE(c->hidden);
    }
    const DialogControl* e = d->Find(p.edit);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, ControlKind::kEdit);
    EXPECT_TRUE(e->multiline && e->hidden);
    EXPECT_EQ(e->x, 0);
    EXPECT_EQ(e->y, 0);
    EXPECT_EQ(e->width, 290);
    EXPECT_EQ(e->height, 36);
  }
  // Find(129) was asserted non-null in the loop, so this dereference is covered.
  EXPECT_EQ(Dialogs().Find(129)->caption, "Tamsel");
}

// The progress dialog has no caption and no system menu, and holds exactly two controls. The bar
// sits below the text row: the row ends at y 18 and the bar starts at 27.
TEST(Resources, ProgressDialogTemplate) {
  const DialogTemplate* d = Dialogs().Find(133);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "ProgressDialog");
  EXPECT_EQ(d->width, 179);
  EXPECT_EQ(d->height, 64);
  EXPECT_FALSE(d->hasCaption);
  EXPECT_FALSE(d->systemMenu);
  ASSERT_EQ(d->controls.size(), 2u);
  const DialogControl* row = d->Find(1001);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->kind, ControlKind::kStatic);
  // Tying the four fields to a tuple checks position and size in one comparison.
  EXPECT_EQ(std::tie(row->x, row->y, row->width, row->height), std::make_tuple(9, 9, 162, 9));
  const DialogControl* bar = d->Find(1000);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->kind, ControlKind::kProgress);
  // The progress control carries a window class name and a text of its own, and both are part of
  // the template.
  EXPECT_EQ(bar->windowClass, "msctls_progress32");
  EXPECT_EQ(bar->text, "Progress1");
  EXPECT_TRUE(bar->border);
  EXPECT_EQ(std::tie(bar->x, bar->y, bar->width, bar->height), std::make_tuple(9, 27, 162, 14));
}

// Parse returns 0 on success, or else the 1-based number of the first bad line. The first case
// shows that a "#" comment line and a blank line are accepted and still counted, and that the
// escape \n is accepted while \t is rejected.
TEST(Resources, BadLinesAreReportedByNumber) {
  struct Case {
    const char* data;
    int line;
  } strings[] = {
      {"# c\n\n1 \"a\"\n2 \"b\\n\"\n", 0},
      {"1 \"a\"\n1 \"b\"\n", 2},  // repeated number
      {"1 \"a\n", 1},             // unterminated
      {"1 \"a\\t\"\n", 1},        // unknown escape
      {"x \"a\"\n", 1},
      {"1 a\n", 1},  // text not quoted
      {"1 \"a\" \"b\"\n", 1},
      {"1 \"a\"x\n", 1},
  };
  for (const Case& c : strings) {
    // A fresh table per case keeps entries from an earlier case from counting as repeated numbers.
    StringTable t;
    EXPECT_EQ(StringTable::Parse(c.data, &t), c.line) << c.data;
  }
  // The Case struct is reused for the dialog format. Each of these is rejected at its own line: a
  // control before any dialog, a control id repeated in one dialog (even with another kind), an
  // unknown trailing word, a missing field and an unknown control kind.
  struct Case dialogs[] = {
      {"dialog 1 A 10 20 nosysmenu\nstatic 5 0 0 1 1\n", 0},
      {"static 5 0 0 1 1\n", 1},                                    // control before any dialog
      {"dialog 1 A 10 20\nstatic 5 0 0 1 1\nedit 5 0 0 1 1\n", 3},  // repeated control id
      {"dialog 1 A 10 20 sparkles\n", 1},
      {"dialog 1 A 10\n", 1},
      {"dialog 1 A 10 20\nbutton 5 0 0 1 1\n", 2},
  };
  for (const Case& c : dialogs) {
    // A fresh table per case, for the same reason as above.
    DialogTable t;
    EXPECT_EQ(DialogTable::Parse(c.data, &t), c.line) << c.data;
  }
}

}  // namespace
}  // namespace corvane
