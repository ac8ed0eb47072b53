/*
 * Shows one of four pages under an action bar: the message being written, the count of a multiple
 * selection, the open conversation with its summary, or an empty page. Model signals lead to
 * refresh(), which replaces or drops the compose view, picks the page through content() and lets
 * the bar arrange itself. The bar measures its buttons, takes the first layout that fits its width
 * and places them by hand, so measuring, placing and painting share the same gaps and have to
 * change together.
 */
#include "app/views/reader/reader_column.h"

#include <algorithm>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <array>
#include <utility>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/kit/count_text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/views/ai/summary_card.h"
#include "app/views/compose/compose_view.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/reader/reader_view.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

// Measuring, placing and painting all read these sizes; a gap written into only one of them would
// make a button's contents run past its width.
constexpr double kBarButtonHeight = 28;
constexpr double kIconSide = 14;
constexpr double kBarSpacing = 7;

QFont buttonTitleFont() { return uiFont(12.5); }
QFont keyHintFont() { return uiFont(10.5, QFont::Medium); }

// The bar's layouts, tried in order until one fits: titles on Archive, Trash, Unread and Star;
// titles on Reply and Forward; the position text; the key caps. Narrowing drops Reply's and
// Forward's titles, the position, the caps, then every title while the position and caps come
// back, and last all but the buttons.
struct Variant {
  // `position` and `caps` allow the text and the key caps; the position also needs a list position
  // that can be counted, which arrange() decides.
  bool titles, replyTitles, position, caps;
};
// The order matters twice: arrange() takes the first row that fits, and leastWidth() measures the
// last one as the narrowest the bar can get.
constexpr std::array<Variant, 6> kVariants = {{
    {true, true, true, true},
    {true, false, true, true},
    {true, false, false, true},
    {true, false, false, false},
    {false, false, true, true},
    {false, false, false, false},
}};

constexpr double kDivider = 1 + 2 + 2;  // the line and its padding either side

}  // namespace

// ---- ActionButton.

ActionButton::ActionButton(const app::ThemeStore& theme, std::string icon, std::string title,
                           std::string key, bool showsTitle, std::optional<app::Token> iconTint,
                           std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      theme_(theme),
      icon_(std::move(icon)),
      title_(std::move(title)),
      key_(std::move(key)),
      showsTitle_(showsTitle),
      iconTint_(iconTint),
      action_(std::move(action)) {
  setToolTip(QString::fromStdString(title_));
  setCursor(Qt::ArrowCursor);
  setAttribute(Qt::WA_Hover);
  // Colours are looked up while painting, so a theme change needs no more than a repaint.
  redraw_ = theme_.onRedraw([this] { update(); });
  resize(sizeHint());
}

void ActionButton::setLook(std::string icon, std::string title,
                           std::optional<app::Token> iconTint) {
  // The bar calls this on each arrange, mostly with the look the button already has; leaving early
  // spares the resize and the repaint.
  if (icon == icon_ && title == title_ && iconTint == iconTint_) return;
  icon_ = std::move(icon);
  title_ = std::move(title);
  iconTint_ = iconTint;
  setToolTip(QString::fromStdString(title_));
  // No layout manages the button, so it takes its new size itself. The bar reads width() right
  // afterwards to place the next one.
  resize(sizeHint());
  update();
}

void ActionButton::setShowsTitle(bool shows) {
  if (shows == showsTitle_) return;
  showsTitle_ = shows;
  resize(sizeHint());
  update();
}

// The box is at least 16 by 16, so a narrow letter still gets a square cap, and a longer hint
// widens it.
QSizeF ActionButton::keyBoxSize() const {
  const QFontMetricsF metrics(keyHintFont());
  const QString key = QString::fromStdString(key_);
  return {std::max(16.0, std::ceil(metrics.horizontalAdvance(key))),
          std::max(16.0, std::ceil(metrics.height()))};
}

// Answers for a combination the button need not be showing, so the bar can try layouts without
// touching its buttons. Without a title, and with a key box of 16, the width is 7 + 14 + 7 + 16 +
// 7 = 51. paintEvent() advances by the same steps.
double ActionButton::idealWidth(bool withTitle, bool withKey) const {
  double width = kBarSpacing + kIconSide + kBarSpacing;
  if (withKey) width += keyBoxSize().width() + kBarSpacing;
  if (withTitle) {
    width +=
        std::ceil(
            QFontMetricsF(buttonTitleFont()).horizontalAdvance(QString::fromStdString(title_))) +
        kBarSpacing;
  }
  return width;
}

QSize ActionButton::sizeHint() const {
  return {static_cast<int>(std::ceil(idealWidth(showsTitle_, showsKey_))),
          static_cast<int>(kBarButtonHeight)};
}

void ActionButton::click() {
  if (action_) action_();
}

void ActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (hovering_) {
    painter.fillPath(continuousRect(QRectF(rect()), 7), tokenColor(theme_, &ThemeTokens::hover));
  }
  const double middle = height() / 2.0;
  double x = kBarSpacing;
  // The tint colours the icon alone; the title keeps the ordinary text colour, also on a starred
  // row.
  const QColor tint = tokenColor(theme_, iconTint_.value_or(&ThemeTokens::text2));
  paintSymbol(painter, QRectF(x, middle - kIconSide / 2, kIconSide, kIconSide), icon_, tint);
  x += kIconSide + kBarSpacing;
  if (showsTitle_) {
    const QFont font = buttonTitleFont();
    const QString title = QString::fromStdString(title_);
    const double width = std::ceil(QFontMetricsF(font).horizontalAdvance(title));
    painter.setFont(font);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text2));
    // The rectangle is a pixel wider than the measured text to leave room for rounding, while x
    // moves on by the measured width, as idealWidth() counts it.
    painter.drawText(QRectF(x, 0, width + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, title);
    x += width + kBarSpacing;
  }
  if (!showsKey_) return;
  const QSizeF keyBox = keyBoxSize();
  const QRectF key(x, middle - keyBox.height() / 2, keyBox.width(), keyBox.height());
  painter.setFont(keyHintFont());
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  painter.drawText(key, Qt::AlignCenter, QString::fromStdString(key_));
  painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 1));
  painter.setBrush(Qt::NoBrush);
  // A 1-pixel pen is centred on its path, so the outline is drawn half a pixel inside to fill
  // whole pixels and stay within the key box.
  painter.drawPath(continuousRect(key.adjusted(0.5, 0.5, -0.5, -0.5), 3.5));
}

void ActionButton::enterEvent(QEnterEvent*) {
  hovering_ = true;
  update();
}

void ActionButton::leaveEvent(QEvent*) {
  hovering_ = false;
  update();
}

void ActionButton::mouseReleaseEvent(QMouseEvent* event) {
  // The action runs on release, and only inside the button: dragging off it before letting go
  // leaves the action undone.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
}

// ---- The action bar.

class ReaderColumn::Bar : public QWidget {
 public:
  Bar(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
      : QWidget(parent), model_(model), theme_(theme) {
    setFixedHeight(kBarHeight);
    // The label is kept as a bare pointer for as long as the button lives, so callers must pass
    // string literals.
    auto act = [this](client::ThreadAction action, const char* label) {
      return [this, action, label] { model_.act(action, label, std::nullopt); };
    };
    using A = client::ThreadAction;
    archive_ = add("archivebox", "Archive", "E", act({A::Archive{}}, "Archived"));
    trash_ = add("trash", "Trash", "#", act({A::Trash{}}, "Moved to Trash"));
    unread_ = add("envelope.badge", "Unread", "U", act({A::MarkUnread{}}, "Marked unread"));
    star_ = add("star", "Star", "S", [this] {
      // Decided again at the click: the row under the cursor may have changed since drawing.
      if (flagged()) {
        model_.act({A::Unflag{}}, "Unstarred", std::nullopt);
      } else {
        model_.act({A::Flag{}}, "Starred", std::nullopt);
      }
    });
    reply_ = add("arrowshape.turn.up.left", "Reply", "R",
                 [this] { model_.composer().reply(client::ReplyMode::reply, std::nullopt); });
    forward_ = add("arrowshape.turn.up.right", "Forward", "F",
                   [this] { model_.composer().reply(client::ReplyMode::forward, std::nullopt); });
    redraw_ = theme_.onRedraw([this] { update(); });
  }

  std::vector<ActionButton*> shown() const {
    // isHidden() tells what arrange() decided for the button itself. isVisible() would also be
    // false while the bar or its window is not on screen.
    std::vector<ActionButton*> out;
    for (auto* b : {archive_, trash_, unread_, star_, reply_, forward_}) {
      if (!b->isHidden()) out.push_back(b);
    }
    return out;
  }
  // Goes by the title at the moment: while the row under the cursor is starred, the star button is
  // found as "Unstar" and not as "Star".
  ActionButton* find(const std::string& title) const {
    for (auto* b : {archive_, trash_, unread_, star_, reply_, forward_}) {
      if (b->title() == title) return b;
    }
    return nullptr;
  }
  int variant() const { return variant_; }
  // The ideal width of variant `v`: with the action group, for several conversations, with the
  // position text.
  double widthOf(const Variant& v, bool group, bool multi, bool countable) const {
    // Each part is a piece of the bar: the action group, a gap of 12 that keeps left and right
    // apart, the position, the caps. To their sum come the margins of 20 on both sides and 4
    // between neighbours. A group of 300, the gap and caps of 43 need 40 + 8 + 355 = 403.
    std::vector<double> parts;
    if (group) {
      double g = 0;
      for (auto* b : {archive_, trash_, unread_, star_}) g += b->idealWidth(v.titles, true);
      // Three gaps of 4 between the four buttons, the same 4 that arrange() adds after each one.
      g += 3 * 4;
      if (!multi) {
        // Reply and Forward concern one conversation, so a multiple selection counts neither them
        // nor the divider.
        g += 4 + kDivider + 4 + reply_->idealWidth(v.replyTitles, true) + 4 +
             forward_->idealWidth(v.replyTitles, true);
      }
      parts.push_back(g);
    }
    parts.push_back(12);
    // The extra 6 is the space paintEvent() leaves to the right of the text.
    if (v.position && countable) parts.push_back(positionWidth() + 6);
    if (v.caps) parts.push_back(capsWidth());
    double total = 40 + 4 * (static_cast<double>(parts.size()) - 1);
    for (double p : parts) total += p;
    return total;
  }
  // The least width that still shows every button: the last variant, for one conversation.
  int leastWidth() const {
    return static_cast<int>(std::ceil(widthOf(kVariants.back(), true, false, false)));
  }
  bool showsPosition() const { return showsPosition_; }
  bool showsCaps() const { return showsCaps_; }
  QString position() const {
    // The cursor counts rows from zero: row 8 of 120 reads "9 of 120".
    const auto& cursor = model_.list().cursor.get();
    return QString::number(cursor.row + 1) + " of " + QString::number(cursor.count);
  }

  // Follows the model: which buttons, the star's look, and the variant that fits.
  void arrange() {
    // The star's look is set before anything is measured, since "Unstar" and "Star" differ in
    // width and the choice of variant depends on it.
    const bool flaggedRow = flagged();
    star_->setLook(flaggedRow ? "star.fill" : "star", flaggedRow ? "Unstar" : "Star",
                   flaggedRow ? std::optional<app::Token>(&ThemeTokens::star) : std::nullopt);
    const bool multi = model_.list().selectedThreads->size() >= 2;
    // With neither an open conversation nor several selected there is nothing to act on, and the
    // whole group is hidden and left out of the measuring.
    const bool group = model_.reader().openThread.get().has_value() || multi;
    const bool countable =
        model_.list().cursor->count > 0 && !multi && !model_.list().showsDrafts();

    // Starts at the last variant, which stays when none fits. The number counts from 1, so the
    // index below takes 1 off again.
    variant_ = static_cast<int>(kVariants.size());
    for (size_t i = 0; i < kVariants.size(); ++i) {
      if (widthOf(kVariants[i], group, multi, countable) <= width()) {
        variant_ = static_cast<int>(i) + 1;
        break;
      }
    }
    const Variant& v = kVariants[static_cast<size_t>(variant_ - 1)];
    showsPosition_ = v.position && countable;
    showsCaps_ = v.caps;

    double x = 20;
    const int top = (kBarHeight - static_cast<int>(kBarButtonHeight)) / 2;
    // Places from left to right: a hidden button takes no room, and a shown one gets its title
    // setting first, because that changes the width x moves on by.
    auto place = [&](ActionButton* b, bool shows, bool titled) {
      b->setVisible(shows);
      if (!shows) return;
      b->setShowsTitle(titled);
      b->move(static_cast<int>(x), top);
      x += b->width() + 4;
    };
    for (auto* b : {archive_, trash_, unread_, star_}) place(b, group, v.titles);
    // After the star button x already stands 4 pixels past it. The line goes 2 further in, and
    // Reply starts after the divider's 5 pixels and another 4.
    dividerX_ = group && !multi ? std::optional(x + 2) : std::nullopt;
    if (dividerX_) x += kDivider + 4;
    place(reply_, group && !multi, v.replyTitles);
    place(forward_, group && !multi, v.replyTitles);
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double middle = kBarHeight / 2.0;
    if (dividerX_) {
      painter.fillRect(QRectF(*dividerX_, middle - 8, 1, 16),
                       tokenColor(theme_, &ThemeTokens::line));
    }
    // Works inwards from the right margin: first the caps, then the position text to their left.
    // Without caps the position moves into their place.
    double right = width() - 20;
    if (showsCaps_) {
      const auto [k, j] = capRects();
      paintKeyCap(painter, j.topLeft(), app::keyCap("J", false), theme_);
      paintKeyCap(painter, k.topLeft(), app::keyCap("K", false), theme_);
      right -= capsWidth() + 4;
    }
    if (showsPosition_) {
      right -= 6;
      const double w = positionWidth();
      painter.setFont(positionFont());
      painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
      painter.drawText(QRectF(right - w, 0, w + 1, kBarHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       position());
    }
    painter.fillRect(QRectF(0, height() - 1, width(), 1), tokenColor(theme_, &ThemeTokens::line2));
  }
  // The bar's empty parts stand for the title bar: a drag moves the window, a double click
  // maximises or restores it.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    // The K and J caps do what their keys do.
    if (showsCaps_ && step) {
      const auto [k, j] = capRects();
      const QPointF at = event->position();
      // The pressed area reaches 2 pixels past each cap sideways and 4 up and down. The caps stand
      // 3 apart, so the two areas overlap by one pixel, and a press there counts as J.
      if (k.adjusted(-2, -4, 2, 4).contains(at) || j.adjusted(-2, -4, 2, 4).contains(at)) {
        step(j.adjusted(-2, -4, 2, 4).contains(at));
        return;
      }
    }
    moveWindowFrom(this);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    const auto [k, j] = capRects();
    const bool overCap =
        showsCaps_ && step && (k.contains(event->position()) || j.contains(event->position()));
    setCursor(overCap ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    // A quick second click on a cap is one more step, not the title bar's double click.
    if (showsCaps_ && step) {
      const auto [k, j] = capRects();
      if (k.contains(event->position()) || j.contains(event->position())) {
        step(j.contains(event->position()));
        return;
      }
    }
    titleBarDoubleClicked(this);
  }

 private:
  ActionButton* add(const char* icon, const char* title, const char* key,
                    std::function<void()> action) {
    return new ActionButton(theme_, icon, title, key, true, std::nullopt, std::move(action), this);
  }
  // Goes by the row under the cursor, also when several conversations are selected: that one row
  // decides whether the button stars or unstars. Without a row it offers to star.
  bool flagged() const {
    const auto& row = model_.list().cursorRow.get();
    return row && row->flagged;
  }
  // Digits of one width: "9 of 120" and "10 of 120" keep "of" where it was as the cursor moves.
  static QFont positionFont() { return monoFont(12); }
  double positionWidth() const {
    return std::ceil(QFontMetricsF(positionFont()).horizontalAdvance(position()));
  }
  double capsWidth() const {
    return keyCapSize(app::keyCap("K", false)).width() + 3 +
           keyCapSize(app::keyCap("J", false)).width();
  }

 public:
  // Where the K and J caps are drawn, at the bar's right end.
  std::pair<QRectF, QRectF> capRects() const {
    const double middle = kBarHeight / 2.0;
    // Laid out from the right edge: J ends 20 pixels before it, and K ends 3 pixels before J. The
    // gap of 3 is counted in capsWidth() as well.
    const double right = width() - 20;
    const QSizeF ks = keyCapSize(app::keyCap("K", false));
    const QSizeF js = keyCapSize(app::keyCap("J", false));
    const QRectF j(QPointF(right - js.width(), middle - js.height() / 2), js);
    const QRectF k(QPointF(j.left() - 3 - ks.width(), middle - ks.height() / 2), ks);
    return {k, j};
  }
  // Moves the list by one row, down for true; the K and J caps call it.
  std::function<void(bool next)> step;

 private:
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  // Children of the bar, which deletes them; add() creates them in the constructor, and they stay
  // for the bar's life, shown or hidden.
  ActionButton *archive_, *trash_, *unread_, *star_, *reply_, *forward_;
  // The divider's left edge, or none when Reply and Forward are hidden.
  std::optional<double> dividerX_;
  // Counted from 1, as barVariant() reports it: 1 is the fullest layout, 6 the buttons alone.
  int variant_ = 1;
  bool showsPosition_ = false;
  bool showsCaps_ = false;
  platform::Signal::Connection redraw_;
};

// ---- The column.

ReaderColumn::ReaderColumn(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  // Moving into the reader acts on a conversation a typed query showed.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // `now` is null when the application loses the keyboard, and a widget is not its own ancestor,
    // so only a widget inside the column counts.
    if (now && isAncestorOf(now)) model_.reader().markHeldRead();
  });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  bar_ = new Bar(model_, theme_, this);
  column->addWidget(bar_);
  auto* content = new QWidget(this);
  stack_ = new QStackedLayout(content);
  column->addWidget(content, 1);

  // The slot is a lasting page of the stack. The compose view inside it comes and goes, while the
  // stack keeps its pages.
  composeSlot_ = new QWidget(content);
  auto* composeLayout = new QVBoxLayout(composeSlot_);
  composeLayout->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(composeSlot_);

  selection_ = new QWidget(content);
  auto* selection = new QVBoxLayout(selection_);
  selection->setSpacing(6);
  selection->addStretch(1);
  selectionCount_ = new QLabel(selection_);
  selectionCount_->setFont(uiFont(15, QFont::Medium));
  selectionHint_ =
      new QLabel("Archive, Trash, Unread, Star and VIP (!) act on all of them.", selection_);
  selectionHint_->setFont(uiFont(12));
  selection->addWidget(selectionCount_, 0, Qt::AlignHCenter);
  selection->addWidget(selectionHint_, 0, Qt::AlignHCenter);
  selection->addStretch(1);
  stack_->addWidget(selection_);

  readerPage_ = new QWidget(content);
  auto* page = new QVBoxLayout(readerPage_);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  // The summary card sits above the reader while model.summary belongs to the open
  // conversation.
  summarySlot_ = new QVBoxLayout();
  summarySlot_->setContentsMargins(0, 0, 0, 0);
  page->addLayout(summarySlot_);
  reader_ = new ReaderView(model_, theme_, readerPage_);
  reader_->onAttachment = [this](int64_t message, uint32_t index) {
    model_.reader().openAttachment(message, index);
  };
  reader_->onSaveAll = [this](int64_t message) { model_.reader().saveAttachments(message); };
  reader_->onUnsubscribe = [this] { model_.reader().unsubscribe(); };
  page->addWidget(reader_, 1);
  stack_->addWidget(readerPage_);

  empty_ = new QLabel(content);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setFont(uiFont(13));
  stack_->addWidget(empty_);

  auto refresh = [this] { this->refresh(); };
  connections_.push_back(model_.composer().compose().observe(refresh));
  connections_.push_back(model_.list().selectedThreads.observe(refresh));
  // The reader and the summary are brought up to date before refresh() may turn to their page, so
  // the page never appears with the conversation shown before. When none is open the reader keeps
  // its old content, and content() picks another page.
  connections_.push_back(model_.reader().openThread.observe([this] {
    if (const auto& open = model_.reader().openThread.get()) reader_->show(*open);
    placeSummary();
    this->refresh();
  }));
  // A summary can arrive after its conversation was opened, so its own change places the card too.
  connections_.push_back(model_.ai().summary.observe([this] { placeSummary(); }));
  connections_.push_back(model_.list().cursor.observe(refresh));
  connections_.push_back(model_.list().cursorRow.observe(refresh));
  connections_.push_back(model_.composer().drafts.observe(refresh));
  connections_.push_back(model_.showsDayPanel().observe(refresh));
  connections_.push_back(theme_.onRedraw(refresh));
  // A conversation may already be open when the column is built; it is shown here, and the refresh
  // below picks the page for it.
  if (const auto& open = model_.reader().openThread.get()) reader_->show(*open);
  refresh();
}

ReaderColumn::~ReaderColumn() = default;

void ReaderColumn::placeSummary() {
  const auto& summary = model_.ai().summary.get();
  const auto& open = model_.reader().openThread.get();
  const bool belongs = summary && open && summary->threadID == open->threadId;
  // Drops the card when its summary is no longer the current one or belongs to another
  // conversation. It is hidden first, because deleteLater() frees it only back in the event loop
  // and it would stay on screen until then.
  if (summaryCard_ && (!belongs || summaryCard_->summary() != summary)) {
    summaryCard_->hide();
    summaryCard_->deleteLater();
    summaryCard_ = nullptr;
  }
  // A card still here shows the current summary, so it is kept as it is.
  if (!belongs || summaryCard_) return;
  // The settings label is read through a function, so the card can ask for the one in force at
  // that time.
  summaryCard_ = new SummaryCard(
      summary, theme_, *model_.environment().defaults,
      [this] { return model_.ai().settings->label; },
      [this] { model_.openSettings(app::SettingsPage{app::SettingsPage::Kind::ai}); }, readerPage_);
  summarySlot_->addWidget(summaryCard_);
}

QWidget* ReaderColumn::makeCompose() {
  // The message being written takes the bar's and the reader's place.
  return new ComposeView(model_, theme_, composeSlot_);
}

int ReaderColumn::roomyWidth() const {
  // No narrower than its bar's last variant, whose buttons (each with its key) would otherwise
  // run past the column's edge, Forward first.
  return std::max(model_.showsDayPanel().get() ? 360 : 480, bar_->leastWidth());
}

void ReaderColumn::refresh() {
  setMinimumWidth(kNarrowest);
  // The labels take their colours from style sheets, which do not follow the theme by themselves;
  // this is why a theme change runs the whole refresh.
  const auto css = [this](app::Token token) {
    return "color: " + tokenColor(theme_, token).name();
  };
  selectionCount_->setStyleSheet(css(&ThemeTokens::text2));
  selectionHint_->setStyleSheet(css(&ThemeTokens::text3));
  empty_->setStyleSheet(css(&ThemeTokens::text3));

  const bool composing = model_.composer().compose().get().has_value();
  const uint64_t openings = model_.composer().openings();
  // Each message gets a fresh view, also one put in place of a message left open (a reply over
  // a new message): a view kept for it would not take the keyboard, and its body's undo would
  // bring the other message's words back. The old one goes once the event that closed it is
  // done: a key press in its body may be what closed it.
  if (compose_ && (!composing || openings != composeOpenings_)) {
    compose_->hide();
    compose_->deleteLater();
    compose_ = nullptr;
  }
  if (composing && !compose_) {
    compose_ = makeCompose();
    // Remembers which opening the view was made for. If a message opened as number 4 replaces
    // number 3 while composing goes on, the numbers differ and the view is made anew.
    composeOpenings_ = openings;
    composeSlot_->layout()->addWidget(compose_);
  }
  bar_->setVisible(!composing);
  const size_t selected = model_.list().selectedThreads->size();
  selectionCount_->setText(QString::fromStdString(
      app::countText(static_cast<int64_t>(selected), "conversation", "conversations") +
      " selected"));
  // Other reasons for the empty page, such as a list with rows but no open conversation, leave it
  // blank.
  empty_->setText(model_.list().cursor->count == 0 ? "Nothing here" : "");
  switch (content()) {
    case Content::compose:
      stack_->setCurrentWidget(composeSlot_);
      break;
    case Content::selection:
      stack_->setCurrentWidget(selection_);
      break;
    case Content::reader:
      stack_->setCurrentWidget(readerPage_);
      break;
    case Content::empty:
      stack_->setCurrentWidget(empty_);
      break;
  }
  // Comes last because a change in the model need not resize the bar, and resizing is the only
  // other thing that arranges it.
  bar_->arrange();
  update();
}

// The order is the precedence: a message being written hides a selection, and a selection of two
// or more hides the conversation still open behind it.
ReaderColumn::Content ReaderColumn::content() const {
  if (model_.composer().compose().get()) return Content::compose;
  if (model_.list().selectedThreads->size() >= 2) return Content::selection;
  if (model_.reader().openThread.get()) return Content::reader;
  return Content::empty;
}

QWidget* ReaderColumn::bar() const { return bar_; }

void ReaderColumn::setStepper(std::function<void(bool next)> step) {
  bar_->step = std::move(step);
  // Without tracking, Qt sends move events only while a button is held, and the pointer would not
  // change over the caps.
  bar_->setMouseTracking(true);
}

std::pair<QRectF, QRectF> ReaderColumn::keyCapRects() const {
  // Two empty rectangles while the caps are hidden. Otherwise they are in the bar's coordinates,
  // which match the column's, as the bar sits at its top left without margins.
  if (!bar_->showsCaps()) return {};
  return bar_->capRects();
}
std::vector<ActionButton*> ReaderColumn::shownButtons() const { return bar_->shown(); }
ActionButton* ReaderColumn::button(const std::string& title) const { return bar_->find(title); }
int ReaderColumn::barVariant() const { return bar_->variant(); }
QString ReaderColumn::positionText() const {
  return bar_->showsPosition() ? bar_->position() : QString();
}
bool ReaderColumn::showsKeyCaps() const { return bar_->showsCaps(); }
QString ReaderColumn::emptyText() const { return empty_->text(); }
QString ReaderColumn::selectionText() const { return selectionCount_->text(); }

void ReaderColumn::paintEvent(QPaintEvent*) {
  // Fills the whole column, since the pages and the bar leave their own empty areas to the colour
  // behind them.
  QPainter(this).fillRect(rect(), tokenColor(theme_, &ThemeTokens::reader));
}

}  // namespace vorel::views
