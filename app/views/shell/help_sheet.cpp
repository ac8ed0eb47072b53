#include "app/views/shell/help_sheet.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "app/state/shell/commands/commands.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

constexpr double kSheetPadding = 24;
constexpr double kSectionGap = 14;
constexpr double kColumnGap = 28;
constexpr double kRowGap = 8;
constexpr double kCapGap = 3;
constexpr double kKeysWidth = 52;

QString upper(const std::string& text) { return QString::fromStdString(text).toUpper(); }

int gridHeight(size_t cells, int columns) {
  const size_t rows = (cells + columns - 1) / columns;
  if (rows == 0) return 0;
  const double cap = app::keyCap("", false).minSide;
  return static_cast<int>(rows * cap + (rows - 1) * kRowGap);
}

}  // namespace

std::vector<HelpSheet::Row> HelpSheet::mailRows() {
  std::vector<Row> rows;
  for (auto command : app::allCommands) {
    Row row;
    std::istringstream pieces{std::string(app::keys(command))};
    for (std::string piece; pieces >> piece;)
      row.caps.push_back(capText(upper(piece).toStdString()));
    row.title = std::string(app::title(command));
    rows.push_back(std::move(row));
  }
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
  visible_ = panelHeight(columns_);
  setFixedSize(kWidth + 2 * kShadow, visible_ + 2 * kShadow);
  redraw_ = theme_.onRedraw([this] { update(); });
}

int HelpSheet::panelHeight(int columns) const {
  const QFontMetricsF title(uiFont(15, QFont::DemiBold));
  const QFontMetricsF calendar(uiFont(13, QFont::DemiBold));
  return static_cast<int>(kSheetPadding + title.height() + kSectionGap +
                          gridHeight(mailRows().size(), columns) + kSectionGap + 4 +
                          calendar.height() + kSectionGap +
                          gridHeight(calendarRows().size(), columns) + kSheetPadding);
}

void HelpSheet::place(const QRect& room) {
  constexpr int kMargin = 24;
  const bool wide = room.width() >= kWideWidth + 2 * kMargin;
  columns_ = 2;
  if (kTop + panelHeight(2) + kMargin > room.height() && wide) columns_ = 3;
  const int full = panelHeight(columns_);
  // Higher than usual when the window is short, never closer than the margin to either edge.
  const int top = std::max(kMargin, std::min(kTop, room.height() - kMargin - full));
  visible_ = std::max(0, std::min(full, room.height() - top - kMargin));
  scroll_ = std::clamp(scroll_, 0.0, static_cast<double>(scrollRange()));
  setFixedSize(panelWidth() + 2 * kShadow, visible_ + 2 * kShadow);
  move(room.left() + (room.width() - width()) / 2, room.top() + top - kShadow + 8);
  update();
}

QRectF HelpSheet::panel() const {
  return {kShadow, kShadow - 8.0, double(panelWidth()), double(visible_)};
}

void HelpSheet::wheelEvent(QWheelEvent* event) {
  event->accept();
  const double step =
      event->pixelDelta().isNull() ? event->angleDelta().y() / 120.0 * 48 : event->pixelDelta().y();
  scroll_ = std::clamp(scroll_ - step, 0.0, static_cast<double>(scrollRange()));
  update();
}

void HelpSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QRectF panel = this->panel();
  paintPanel(painter, panel, 14, tokenColor(theme_, &app::ThemeTokens::raise), 0.45, 32, 16);
  if (scrollRange() > 0) {
    // A slim scroller shows there is more below.
    const double track = panel.height() - 24;
    const double thumb = std::max(32.0, track * panel.height() / panelHeight(columns_));
    const double at = panel.top() + 12 + (track - thumb) * scroll_ / scrollRange();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme_, &app::ThemeTokens::text3, 0.45));
    painter.drawRoundedRect(QRectF(panel.right() - 8, at, 4, thumb), 2, 2);
  }
  QPainterPath clip;
  clip.addRoundedRect(panel, 14, 14);
  painter.setClipPath(clip);
  painter.translate(0, -scroll_);

  const int columns = columns_;
  double y = panel.top() + kSheetPadding;
  const double left = panel.left() + kSheetPadding;
  const double inner = panelWidth() - 2 * kSheetPadding;
  auto heading = [&](const QString& text, double points) {
    const QFont font = uiFont(points, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(tokenColor(theme_, &app::ThemeTokens::text));
    painter.drawText(QRectF(left, y, inner, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text);
    y += metrics.height();
  };
  const auto capsWidth = [](const Row& row) {
    double width = 0;
    for (const auto& cap : row.caps) width += keyCapSize(app::keyCap(cap, false)).width();
    if (!row.caps.empty()) width += kCapGap * static_cast<double>(row.caps.size() - 1);
    return std::ceil(width);
  };
  cut_.clear();
  auto grid = [&](const std::vector<Row>& rows) {
    const double column = (inner - (columns - 1) * kColumnGap) / columns;
    const double capHeight = app::keyCap("", false).minSide;
    const QFont font = uiFont(12.5);
    // Two columns pair each command with its opposite across a row; three read down each
    // column, which keeps the runs of related commands together.
    const size_t down = (rows.size() + columns - 1) / columns;
    const auto columnOf = [&](size_t i) { return columns == 2 ? i % 2 : i / down; };
    // The titles of a column start after its widest run of caps, so a chord written out
    // (Ctrl+Shift+J) never runs into its title, and a column of short keys leaves its titles
    // the room to be read whole.
    std::vector<double> keysWidths(static_cast<size_t>(columns), kKeysWidth);
    for (size_t i = 0; i < rows.size(); ++i) {
      keysWidths[columnOf(i)] = std::max(keysWidths[columnOf(i)], capsWidth(rows[i]));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t col = columnOf(i);
      const size_t line = columns == 2 ? i / 2 : i % down;
      const double keysWidth = keysWidths[col];
      const double x = left + static_cast<double>(col) * (column + kColumnGap);
      const double top = y + static_cast<double>(line) * (capHeight + kRowGap);
      double capX = x;
      for (const auto& cap : rows[i].caps) {
        const auto look = app::keyCap(cap, false);
        paintKeyCap(painter, QPointF(capX, top), look, theme_);
        capX += keyCapSize(look).width() + kCapGap;
      }
      painter.setFont(font);
      painter.setPen(tokenColor(theme_, &app::ThemeTokens::text2));
      const QRectF titleBox(x + keysWidth + 10, top, column - keysWidth - 10, capHeight);
      const QString title = QString::fromStdString(rows[i].title);
      const QString shown = QFontMetricsF(font).elidedText(title, Qt::ElideRight, titleBox.width());
      if (shown != title) cut_.push_back(rows[i].title);
      painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
    y += gridHeight(rows.size(), columns);
  };
  heading("Keyboard shortcuts", 15);
  y += kSectionGap;
  grid(mailRows());
  y += kSectionGap + 4;
  heading("Calendar", 13);
  y += kSectionGap;
  grid(calendarRows());
}

void HelpSheet::mousePressEvent(QMouseEvent* event) {
  event->accept();
  model_.showsHelp.set(false);
}

}  // namespace vorel::views
