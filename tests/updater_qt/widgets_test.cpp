// The drawing pieces on their own: dialog units, line breaking, message boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>

#include "gui_driver.h"
#include "qt/dialog_units.h"
#include "qt/line_breaking.h"
#include "qt/message_boxes.h"

namespace corvane::gui {
namespace {

// Each case is a * b / c rounded to the nearest integer: 290 * 6 / 4 = 435 exactly, 117 / 8 =
// 14.625 gives 15, 195 / 8 = 24.375 gives 24, 0.5 gives 1, -0.5 gives -1, a zero product gives 0
// and a zero divisor gives 0.
TEST(DialogUnits, RoundLikeTheOriginalConversion) {
  struct Case {
    int a, b, c, expected;
  } cases[] = {
      {290, 6, 4, 435}, {9, 13, 8, 15},  // 14.625 rounds up
      {15, 13, 8, 24},                   // 24.375 rounds down
      {1, 1, 2, 1},                      // a half rounds away from zero
      {-1, 1, 2, -1},   {7, 0, 4, 0},   {5, 5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MulDivRound(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
  }
}

// Base units are taken from the font passed in, so a 20-pixel font must give larger units in both
// directions than a 10-pixel one.
TEST(DialogUnits, FollowTheFontInUse) {
  QFont small = QApplication::font();
  small.setPixelSize(10);
  QFont large = small;
  large.setPixelSize(20);
  const BaseUnits s = BaseUnitsOf(small);
  const BaseUnits l = BaseUnitsOf(large);
  EXPECT_EQ(s.y, QFontMetrics(small).height());
  EXPECT_GT(l.x, s.x);
  EXPECT_GT(l.y, s.y);
  // Adjacent rows stay adjacent: the converted corners are shared.
  const QRect upper = DluRectToPixels(l, 0, 9, 290, 9);
  const QRect lower = DluRectToPixels(l, 0, 18, 290, 9);
  EXPECT_EQ(upper.bottom() + 1, lower.top());
  EXPECT_EQ(upper.width(), DluToPixelsX(l, 290));
}

TEST(LineBreaking, WrapsAtWordsWithinTheWidth) {
  const QFont font = QApplication::font();
  const QFontMetrics metrics(font);
  const std::string text =
      "If you have never connected the camera to a computer before, quit this program and "
      "install the following software first before using this program.";
  // The width is exactly that of the first five words, so the first line must break right after
  // connected, keeping its blank.
  const int width = metrics.horizontalAdvance(QStringLiteral("If you have never connected"));
  const std::vector<std::string> lines = BreakIntoLines(font, width, text);
  ASSERT_GT(lines.size(), 2u);
  std::string joined;
  for (const std::string& line : lines) {
    // A line may end in the blank it broke at; without it, it fits the width.
    QString shown = QString::fromStdString(line).trimmed();
    EXPECT_LE(metrics.horizontalAdvance(shown), width) << line;
    EXPECT_NE(line.front(), ' ') << "a line starts with the blank it broke at";
    joined += line;
  }
  // Concatenating the lines restores the text, since each break keeps its blank at the end of the
  // earlier line.
  EXPECT_EQ(joined, text);  // nothing lost or added
  EXPECT_EQ(lines.front(), "If you have never connected ");
}

TEST(LineBreaking, HardBreaksAndOverlongWords) {
  const QFont font = QApplication::font();
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("MMMMMMMMMM"));
  // A newline forces a break and appears in neither line.
  EXPECT_EQ(BreakIntoLines(font, width * 4, "one\ntwo"), (std::vector<std::string>{"one", "two"}));
  // Forty M's at a width of ten need at least four lines.
  const std::vector<std::string> lines = BreakIntoLines(font, width, std::string(40, 'M'));
  EXPECT_GE(lines.size(), 4u);  // a word wider than the row is broken where it must be
  // Empty text may give no line or one empty line; either is accepted.
  EXPECT_TRUE(BreakIntoLines(font, width, "").size() <= 1);
}

TEST(MessageBoxes, CaptionIconButtonsAndEnterOnTheFirstButton) {
  struct Case {
    BoxIcon icon;
    std::vector<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton press;
    QMessageBox::Icon shownIcon;
  } cases[] = {
      {BoxIcon::kWarning, {QMessageBox::Ok}, QMessageBox::Ok, QMessageBox::Warning},
      {BoxIcon::kInformation,
       {QMessageBox::Yes, QMessageBox::No},
       QMessageBox::No,
       QMessageBox::Information},
      {BoxIcon::kWarning,
       {QMessageBox::Retry, QMessageBox::Cancel},
       QMessageBox::Retry,
       QMessageBox::Warning},
      {BoxIcon::kWarning,
       {QMessageBox::Ok, QMessageBox::Cancel},
       QMessageBox::Cancel,
       QMessageBox::Warning},
  };
  for (const Case& c : cases) {
    // Each case builds its own driver and runs one box under it.
    guitest::GuiDriver driver;
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    guitest::SeenBox seen;
    driver.Run([&] { seen = guitest::AnswerBox(driver, c.press); },
               [&] {
                 // A null owner, so the box belongs to no window; Enter must hit the first button
                 // given, which the defaultButton check below asserts.
                 answer = RunMessageBox(nullptr, c.icon, QStringLiteral("Tamsel"),
                                        QStringLiteral("Line one\nline two"), c.buttons);
               });
    EXPECT_EQ(answer, c.press);
    EXPECT_EQ(seen.caption, "Tamsel");
    EXPECT_EQ(seen.text, "Line one\nline two");
    EXPECT_EQ(seen.icon, c.shownIcon);
    EXPECT_EQ(seen.buttons.size(), c.buttons.size());
    EXPECT_EQ(seen.defaultButton, c.buttons.front());
  }
}

TEST(MessageBoxes, EscapeAnswersNoOrCancelOrTheOnlyButton) {
  struct Case {
    std::vector<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton expected;
  } cases[] = {
      {{QMessageBox::Ok}, QMessageBox::Ok},
      {{QMessageBox::Yes, QMessageBox::No}, QMessageBox::No},
      {{QMessageBox::Retry, QMessageBox::Cancel}, QMessageBox::Cancel},
  };
  for (const Case& c : cases) {
    guitest::GuiDriver driver;
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    driver.Run(
        [&] {
          ASSERT_TRUE(driver.WaitUntil([] { return guitest::ActiveMessageBox() != nullptr; }));
          driver.Gui([] {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // Escape on a box with one button answers that button; otherwise it answers No or
            // Cancel, as the cases list.
            QApplication::sendEvent(guitest::ActiveMessageBox(), &press);
          });
        },
        [&] {
          answer = RunMessageBox(nullptr, BoxIcon::kWarning, QStringLiteral("Tamsel"),
                                 QStringLiteral("text"), c.buttons);
        });
    EXPECT_EQ(answer, c.expected);
  }
}

}  // namespace
}  // namespace corvane::gui
