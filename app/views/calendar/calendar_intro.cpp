/*
 * Builds a window-modal sheet with a title, an explanation and two buttons, and reports its
 * closing to the model. Both buttons close it through accept(), and the dialog's finished signal,
 * which Escape and the window's close button raise as well, is the single place where the model is
 * told.
 */
#include "app/views/calendar/calendar_intro.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

// The button and close handlers keep a reference to `model`, and painting keeps one to `theme`, so
// both must outlive the sheet.
CalendarIntroSheet::CalendarIntroSheet(app::AppModel& model, const app::ThemeStore& theme,
                                       QWidget* parent)
    : QDialog(parent), theme_(theme) {
  setObjectName("calendarIntro");
  setWindowTitle("Calendar");
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);
  auto* title = new QLabel("Which calendars should Vorel show?", this);
  title->setFont(uiFont(17, QFont::DemiBold));
  tintText(title, tokenColor(theme_, &ThemeTokens::text));
  auto* text = new QLabel(
      "Calendar is off for every account until you turn it on here. You can change this later "
      "in Settings › Calendar.",
      this);
  text->setFont(uiFont(12.5));
  text->setWordWrap(true);
  tintText(text, tokenColor(theme_, &ThemeTokens::text2));
  stack->addWidget(title);
  stack->addWidget(text);
  auto* buttons = new QHBoxLayout;
  auto* settings = new QPushButton("Calendar Settings…", this);
  settings->setFont(uiFont(13));
  buttons->addWidget(settings);
  buttons->addStretch(1);
  auto* done = new QPushButton("Done", this);
  done->setObjectName("Done");
  // Return presses Done unless another button has the focus.
  done->setDefault(true);
  done->setFont(uiFont(13));
  done->setStyleSheet("QPushButton { background: " + css(tokenColor(theme_, &ThemeTokens::accent)) +
                      "; color: white; border: none; border-radius: 6px; padding: 4px 14px; }");
  buttons->addWidget(done);
  stack->addLayout(buttons);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  connect(settings, &QPushButton::clicked, this, [this, &model] {
    // Closing comes first: accept() emits finished at once, so the intro is already marked done
    // when the settings open.
    accept();
    model.openSettings(app::SettingsPage{app::SettingsPage::Kind::calendar});
  });
  // Done, Escape or the window's close: the intro does not come back by itself.
  connect(this, &QDialog::finished, this, [&model] { model.finishCalendarIntro(); });
}

void CalendarIntroSheet::paintEvent(QPaintEvent*) {
  // The temporary painter lives to the end of the statement, which also ends the painting.
  QPainter(this).fillRect(rect(), tokenColor(theme_, &ThemeTokens::bg));
}

}  // namespace vorel::views
