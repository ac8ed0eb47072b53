/*
 * Builds a fixed-width column of header, day grid and footer, and keeps its words and colours in
 * step with the calendar model and the theme. The constructor makes the widgets and subscribes one
 * handler, refresh(), to three calendar signals and to theme redraws. Each run of refresh() reads
 * the current values afresh and shows or hides the up-next block, so it does not matter which
 * signal fired. The background and dividing rules are painted by the panel itself, beneath its
 * children.
 */
#include "app/views/calendar/day_panel.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "app/state/calendar/calendar_model.h"
#include "app/state/calendar/up_next.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

// The up-next block's card.
class Block : public QWidget {
 public:
  Block(const app::ThemeStore& theme, QWidget* parent) : QWidget(parent), theme_(theme) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(tokenColor(theme_, &ThemeTokens::raise));
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 0.5));
    // The inset is half the pen's width: a 0.5 stroke centred at 0.25 covers 0 to 0.5 and stays
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 10, 10);
  }

 private:
  const app::ThemeStore& theme_;
};

}  // namespace

DayPanel::DayPanel(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setObjectName("dayPanel");
  setAccessibleName("Today");
  setFixedWidth(kWidth);
  column_ = new QVBoxLayout(this);
  // The left margin of 1 keeps the children off the vertical rule that paintEvent() draws there.
  column_->setContentsMargins(1, 0, 0, 0);
  column_->setSpacing(0);

  header_ = new QWidget(this);
  header_->setObjectName("todayHeader");
  installTitleStrip(header_);
  auto* head = new QVBoxLayout(header_);
  head->setContentsMargins(16, 16, 16, 12);
  head->setSpacing(10);
  auto* top = new QHBoxLayout;
  auto* today = new QLabel("Today", header_);
  today->setFont(uiFont(15, QFont::DemiBold));
  date_ = new QLabel(header_);
  date_->setFont(uiFont(12));
  top->addWidget(today, 0, Qt::AlignBaseline);
  top->addStretch(1);
  top->addWidget(date_, 0, Qt::AlignBaseline);
  head->addLayout(top);

  block_ = new Block(theme_, header_);
  block_->setObjectName("upNext");
  auto* lines = new QVBoxLayout(block_);
  lines->setContentsMargins(12, 10, 12, 10);
  lines->setSpacing(6);
  label_ = new QLabel(block_);
  QFont small = uiFont(11, QFont::DemiBold);
  small.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
  label_->setFont(small);
  title_ = new QLabel(block_);
  title_->setFont(uiFont(13, QFont::DemiBold));
  title_->setWordWrap(true);
  // Event titles are free text; QLabel's default format would render one that looks like markup as
  // rich text.
  title_->setTextFormat(Qt::PlainText);
  // Two lines at most: a long title gives way before the panel's grid does.
  title_->setMaximumHeight(
      static_cast<int>(std::ceil(2 * QFontMetricsF(title_->font()).lineSpacing())));
  auto* bottom = new QHBoxLayout;
  detail_ = new QLabel(block_);
  detail_->setFont(uiFont(12));
  detail_->setTextFormat(Qt::PlainText);
  join_ = new JoinButton(theme_, block_);
  bottom->addWidget(detail_, 1);
  bottom->addWidget(join_);
  lines->addWidget(label_);
  lines->addWidget(title_);
  lines->addLayout(bottom);
  head->addWidget(block_);
  column_->addWidget(header_);

  // An empty widget holds the stretching slot until setGrid() swaps the real grid in.
  grid_ = new QWidget(this);
  column_->addWidget(grid_, 1);

  footer_ = new QWidget(this);
  footer_->setFixedHeight(34);
  auto* keys = new QHBoxLayout(footer_);
  keys->setContentsMargins(16, 1, 16, 0);
  keys->setSpacing(12);
  keys->addWidget(new KeyHint(theme_, {QString::fromStdString(capText("⇧C"))}, "panel", footer_));
  keys->addWidget(
      new KeyHint(theme_, {QString::fromStdString(capText("⌘2"))}, "calendar", footer_));
  keys->addStretch(1);
  column_->addWidget(footer_);

  auto& cal = model_.calendar();
  auto again = [this] { refresh(); };
  for (platform::Signal* change :
       {&cal.now.changed(), &cal.nextMeeting.changed(), &cal.todayEvents.changed()})
    connections_.push_back(change->connect(again));
  connections_.push_back(theme_.onRedraw(again));
  refresh();
}

void DayPanel::setGrid(QWidget* grid) {
  // replaceWidget() hands back the layout item but leaves the old widget a child of the panel, so
  // that is disposed of separately. The new grid must not be the one already installed, which is
  // about to be deleted.
  delete column_->replaceWidget(grid_, grid);  // the old item is ours to free
  grid_->deleteLater();
  grid_ = grid;
  column_->setStretchFactor(grid_, 1);
}

QString DayPanel::dateText() const { return date_->text(); }

std::vector<QString> DayPanel::upNextTexts() const {
  // isHidden() reports an explicit hide, so this answers correctly even before the panel itself is
  // on screen.
  if (block_->isHidden()) return {};
  return {label_->text(), title_->text(), detail_->text()};
}

void DayPanel::refresh() {
  auto& cal = model_.calendar();
  date_->setText(dateTemplate(localDate(cal.now.get(), cal.zone()), "EEE d MMM"));
  // The search also reaches the labels inside the block, so this pass must come first: the three
  // tints after it override the general colour.
  for (auto* label : header_->findChildren<QLabel*>())
    tintText(label, tokenColor(theme_, &ThemeTokens::text));
  tintText(date_, tokenColor(theme_, &ThemeTokens::text3));
  tintText(label_, tokenColor(theme_, &ThemeTokens::text3));
  tintText(detail_, tokenColor(theme_, &ThemeTokens::text2));
  const auto next = app::UpNext::make(cal);
  block_->setVisible(next.has_value());
  // The labels keep their old words while the block is hidden, which is why upNextTexts() checks
  // for that first.
  if (!next) return;
  label_->setText(QString::fromStdString(next->label).toUpper());
  title_->setText(QString::fromStdString(next->title));
  detail_->setText(QString::fromStdString(next->detail));
  join_->setVisible(static_cast<bool>(next->join));
  join_->set("Join", next->live, next->join);
  // Read out as one: what is next, and when.
  QStringList spoken;
  // Built from the model's label, not the upper-cased one on screen. Empty parts are skipped:
  // "Next", "Standup" and no detail read as "Next, Standup".
  for (const std::string& part : {next->label, next->title, next->detail})
    if (!part.empty()) spoken << QString::fromStdString(part);
  block_->setAccessibleName(spoken.join(", "));
  update();
}

void DayPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(theme_, &ThemeTokens::side));
  const QColor rule = tokenColor(theme_, &ThemeTokens::line2);
  painter.fillRect(QRectF(0, 0, 1, height()), rule);
  // QRect::bottom() is top + height - 1, so a header 100 high at 0 has its rule on row 99, its own
  // last row.
  painter.fillRect(QRectF(0, header_->geometry().bottom(), width(), 1), rule);
  painter.fillRect(QRectF(0, footer_->geometry().top(), width(), 1), rule);
}

}  // namespace vorel::views
