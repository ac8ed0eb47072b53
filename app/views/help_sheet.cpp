/*
 * Draws the shortcut sheet from rows rebuilt out of the command tables on each paint, in two grids
 * of two columns under two headings. The height is worked out apart from the drawing, with the
 * same fonts, gaps and grid sum, so a spacing changed in one must be changed in the other or the
 * content no longer fits. A click only clears a flag in the model; the sheet does not hide itself.
 */
#include "app/views/help_sheet.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <sstream>

#include "app/state/commands.h"
#include "app/views/view_kit.h"

namespace vorel::views {

namespace {

constexpr double kPadding = 24;
constexpr double kGap = 14;
constexpr double kColumnGap = 28;
constexpr double kRowGap = 8;
constexpr double kCapGap = 3;
constexpr double kKeysWidth = 52;

QString upper(const std::string& text) { return QString::fromStdString(text).toUpper(); }

int gridHeight(size_t cells) {
  const size_t rows = (cells + 1) / 2;
  // Needed before the sum below: rows is unsigned, so rows - 1 would wrap to a huge number. Five
  // cells make three rows with two gaps of 8.
  if (rows == 0) return 0;
  const double cap = app::keyCap("", false).minSide;
  return static_cast<int>(rows * cap + (rows - 1) * kRowGap);
}

}  // namespace

std::vector<HelpSheet::Row> HelpSheet::mailRows() {
  std::vector<Row> rows;
  for (auto command : app::allCommands) {
    Row row;
    // Keys parted by spaces become one cap each, so a two-key sequence shows as two caps. The
    // calendar rows put the whole string on one cap.
    std::istringstream pieces{std::string(app::keys(command))};
    for (std::string piece; pieces >> piece;)
      row.caps.push_back(capText(upper(piece).toStdString()));
    row.title = std::string(app::title(command));
    rows.push_back(std::move(row));
  }
  // These two are not taken from the command table, so they are added by hand after it.
  rows.push_back({{capText("⌘K")}, "Command palette"});
  rows.push_back({{capText("⌘N")}, "New message"});
  return rows;
}

std::vector<HelpSheet::Row> HelpSheet::calendarRows() {
  std::vector<Row> rows;
  for (auto command : app::allCalendarCommands) {
    rows.push_back({{capText(upper(std::string(app::keys(command))).toStdString())},
                    std::string(app::title(command))});
  }
  return rows;
}

HelpSheet::HelpSheet(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The size is fixed once here, with the shadow's room on both sides of each axis.
  setFixedSize(kWidth + 2 * kShadow, panelHeight() + 2 * kShadow);
  redraw_ = theme_.onRedraw([this] { update(); });
}

int HelpSheet::panelHeight() const {
  const QFontMetricsF title(uiFont(15, QFont::DemiBold));
  const QFontMetricsF calendar(uiFont(13, QFont::DemiBold));
  return static_cast<int>(kPadding + title.height() + kGap + gridHeight(mailRows().size()) + kGap +
                          4 + calendar.height() + kGap + gridHeight(calendarRows().size()) +
                          kPadding);
}

void HelpSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Moved up 8 from the middle of the margin, which leaves 28 above the panel and 44 below.
  const QRectF panel(kShadow, kShadow - 8, kWidth, panelHeight());
  paintPanel(painter, panel, 14, tokenColor(theme_, &app::ThemeTokens::raise), 0.45, 32, 16);

  double y = panel.top() + kPadding;
  const double left = panel.left() + kPadding;
  const double inner = kWidth - 2 * kPadding;
  auto heading = [&](const QString& text, double points) {
    const QFont font = uiFont(points, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(tokenColor(theme_, &app::ThemeTokens::text));
    painter.drawText(QRectF(left, y, inner, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text);
    y += metrics.height();
  };
  auto grid = [&](const std::vector<Row>& rows) {
    const double column = (inner - kColumnGap) / 2;
    const double capHeight = app::keyCap("", false).minSide;
    const QFont font = uiFont(12.5);
    for (size_t i = 0; i < rows.size(); ++i) {
      // Cells run across, then down: cell 3 is the right one of the second row. Each column is
      // (552 - 28) / 2 = 262 wide, so the right one starts 290 in.
      const double x = left + (i % 2) * (column + kColumnGap);
      const double top = y + (i / 2) * (capHeight + kRowGap);
      double capX = x;
      for (const auto& cap : rows[i].caps) {
        const auto look = app::keyCap(cap, false);
        paintKeyCap(painter, QPointF(capX, top), look, theme_);
        capX += keyCapSize(look).width() + kCapGap;
      }
      painter.setFont(font);
      painter.setPen(tokenColor(theme_, &app::ThemeTokens::text2));
      // Titles start 62 into the column however wide the caps are, so they line up and keep 200
      // for text.
      const QRectF titleBox(x + kKeysWidth + 10, top, column - kKeysWidth - 10, capHeight);
      painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(font).elidedText(QString::fromStdString(rows[i].title),
                                                      Qt::ElideRight, titleBox.width()));
    }
    y += gridHeight(rows.size());
  };
  heading("Keyboard shortcuts", 15);
  y += kGap;
  grid(mailRows());
  y += kGap + 4;
  heading("Calendar", 13);
  y += kGap;
  grid(calendarRows());
}

void HelpSheet::mousePressEvent(QMouseEvent* event) {
  event->accept();
  model_.showsHelp.set(false);
}

}  // namespace vorel::views
