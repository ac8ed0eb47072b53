// A confirmation sheet shows its whole title and message however long the names in them: each
// wraps, inside a word too long for a line, and the sheet grows to hold every line above its
// buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QPushButton>

#include <cmath>
#include <string>

#include "app/views/kit/wrapped_label.h"
#include "app/views/shell/toast_view.h"
#include "app/views/testing/mail_core.h"
#include "platform/defaults/defaults.h"

namespace vorel::views {
namespace {

TEST(ConfirmSheetText, ALongNameWrapsWholeAndTheSheetHoldsEveryLine) {
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  QWidget host;
  host.resize(900, 700);
  ConfirmSheet sheet(theme, &host);
  const std::string name =
      "Research Assistant for the Analytical Engine Department "
      "ExtraordinarilyLongAgentNameWithoutAnySpaceInItAtAll";
  sheet.present({"Allow " + name + "?",
                 name +
                     " will be able to read mail in ada@example.org, organise it and write "
                     "drafts. It can never send. https://agents.example.org/" +
                     std::string(80, 'x') + "\nYou can revoke this in Settings › Agents.",
                 "Allow", [] {}, false, "Cancel", false},
                [] {});
  host.show();
  QApplication::processEvents();
  const auto labels = sheet.findChildren<WrappedLabel*>();
  ASSERT_EQ(labels.size(), 2);
  for (WrappedLabel* label : labels) {
    SCOPED_TRACE(label->text().left(20).toStdString());
    // Every line it wraps to fits in its height, and its width stays within the sheet's panel.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_LE(label->geometry().right(), 24 + ConfirmSheet::kWidth - 22);
    EXPECT_LT(label->geometry().bottom(), sheet.cancelButton()->geometry().top());
  }
  const double line = QFontMetricsF(labels[0]->font()).lineSpacing();
  EXPECT_GE(labels[0]->height(), 2 * line) << "the title wraps instead of being cut";
  EXPECT_EQ(labels[0]->text().toStdString(), "Allow " + name + "?");
  for (const bool dark : {false, true}) {
    theme.setSystemDark(dark);
    QApplication::processEvents();
    EXPECT_TRUE(
        testing::writeScreenshot(sheet, dark ? "sheet-long-name-dark" : "sheet-long-name-light"));
  }
}

// A label of two lines at most shows two whole lines, the second cut with an ellipsis; a short
// text keeps its one line.
TEST(ConfirmSheetText, ALabelOfTwoLinesAtMostCutsItsSecondLine) {
  WrappedLabel label;
  label.setMostLines(2);
  label.resize(240, 100);
  label.setText(
      "refused: the agent asked to archive every thread in every account while agents were "
      "paused, and Vorel did nothing of it, as the person had paused all agents an hour before");
  const auto lines = label.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
  EXPECT_EQ(label.heightForWidth(240),
            static_cast<int>(std::ceil(2 * QFontMetricsF(label.font()).lineSpacing())));
  label.setText("refused: agents are paused");
  EXPECT_EQ(label.lines(), QStringList{"refused: agents are paused"});
}

}  // namespace
}  // namespace vorel::views
