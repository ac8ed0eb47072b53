// The summary card: a raised rounded panel whose widgets are rebuilt from the summary's state on
// every change (the card holds a few lines at most, however long the answer).
#include "app/views/ai/summary_card.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <string_view>
#include <vector>

#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

// A symbol in a 20 by 20 frame that is clickable all over, without button chrome. It is a button
// to assistive technology too, named by what it does.
class SummaryCard::IconButton : public QAbstractButton {
 public:
  IconButton(const app::ThemeStore& theme, std::function<void()> action, QWidget* parent)
      : QAbstractButton(parent), theme_(theme) {
    setFixedSize(20, 20);
    setCursor(Qt::PointingHandCursor);
    // As the header's buttons are on the desktop this comes from: worked by the pointer and by
    // Ctrl+J, not a stop for Tab between the list and the message.
    setFocusPolicy(Qt::NoFocus);
    QObject::connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
  }
  void setSymbol(std::string symbol, const QString& name, const QString& tip) {
    symbol_ = std::move(symbol);
    setAccessibleName(name);
    setToolTip(tip);
    update();
  }
  const std::string& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintSymbol(p, QRectF(4, 4, 12, 12), symbol_, tokenColor(theme_, &app::ThemeTokens::text3));
  }

 private:
  const app::ThemeStore& theme_;
  std::string symbol_;
};

namespace {

QLabel* label(const QString& text, double points, const QColor& colour, QWidget* parent,
              QFont::Weight weight = QFont::Normal) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(uiFont(points, weight));
  tintText(l, colour);
  return l;
}

// A summary line as rich text that this code writes: the model's characters are escaped, and
// only its emphasis and code become styles. Nothing it wrote can make a link, an image or markup.
QString styledLine(const std::string& line) {
  QString out;
  for (const auto& span : app::ConversationSummary::spans(line)) {
    QString text = QString::fromStdString(span.text).toHtmlEscaped();
    if (span.code) text = "<code>" + text + "</code>";
    if (span.italic) text = "<i>" + text + "</i>";
    if (span.bold) text = "<b>" + text + "</b>";
    out += text;
  }
  return out;
}

// Two points between the wrapped lines of one summary line.
QString lineHtml(const std::string& line) {
  return "<div style=\"line-height: 2px; -qt-line-height-type: line-distance;\">" +
         styledLine(line) + "</div>";
}

QString plainLine(const std::string& line) {
  std::string out;
  for (const auto& span : app::ConversationSummary::spans(line)) out += span.text;
  return QString::fromStdString(out);
}

// What the card lays out of a summary, whatever the model answered: a summary is a few short
// lines, and a wrapped label over an answer of a megabyte took the window minutes to measure.
constexpr size_t kShownLines = 10;
constexpr size_t kShownLineBytes = 600;

// The start of `text`, at most `bytes` long, cut before a character.
std::string_view utf8Head(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct ShownLines {
  std::vector<std::string> lines;
  bool cut = false;  // more was written than these
};

ShownLines shownLines(const std::string& text) {
  // Only the head is read, so the cost stays the same however long the answer grows.
  const std::string_view head = utf8Head(text, kShownLines * (kShownLineBytes + 16));
  ShownLines out{app::ConversationSummary::lines(std::string(head)), head.size() < text.size()};
  // A line of nothing but markup ("[](x)") would be a bullet with no words.
  std::erase_if(out.lines, [](const std::string& line) { return plainLine(line).isEmpty(); });
  if (out.lines.size() > kShownLines) {
    out.lines.resize(kShownLines);
    out.cut = true;
  }
  for (auto& line : out.lines) {
    if (line.size() <= kShownLineBytes) continue;
    line = std::string(utf8Head(line, kShownLineBytes)) + "\u2026";
    out.cut = true;
  }
  return out;
}

// What the header says while a summary is on its way; the lines say it once there are any.
QString status(const app::ConversationSummary::State& state, bool lines, const std::string& model) {
  const auto* working = std::get_if<app::ConversationSummary::Working>(&state);
  if (!working) return {};
  switch (working->phase) {
    case client::AiPhase::starting:
      return QString::fromUtf8("Starting %1…").arg(QString::fromStdString(model));
    case client::AiPhase::reading:
      return QString::fromUtf8("Reading the conversation…");
    case client::AiPhase::writing:
      break;
  }
  return lines ? QString() : QString::fromUtf8("Writing…");
}

}  // namespace

SummaryCard::SummaryCard(std::shared_ptr<app::ConversationSummary> summary,
                         const app::ThemeStore& theme, platform::Defaults& defaults,
                         std::function<std::string()> labelText, std::function<void()> openSettings,
                         QWidget* parent)
    : QWidget(parent),
      summary_(std::move(summary)),
      theme_(theme),
      defaults_(defaults),
      label_(std::move(labelText)),
      openSettings_(std::move(openSettings)),
      collapsed_(defaults.flag(kCollapsedKey)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20 + 14, 14 + 11, 20 + 14, 2 + 11);
  outer->setSpacing(8);
  auto* header = new QHBoxLayout();
  header->setSpacing(7);
  auto* stars = new QWidget(this);
  stars->setFixedSize(14, 14);  // room for the stars paintEvent draws
  header->addWidget(stars);
  title_ =
      label("Summary", 12, tokenColor(theme_, &app::ThemeTokens::text2), this, QFont::DemiBold);
  header->addWidget(title_);
  model_ = label("", 11.5, tokenColor(theme_, &app::ThemeTokens::text3), this);
  header->addWidget(model_);
  header->addStretch(1);
  spinner_ = new Spinner(theme_, this, Spinner::kMini);
  header->addWidget(spinner_);
  status_ = label("", 11.5, tokenColor(theme_, &app::ThemeTokens::text3), this);
  header->addWidget(status_);
  again_ = new IconButton(
      theme_, [this] { summarizeAgain(); }, this);
  again_->setSymbol("arrow.clockwise", "Summarize again",
                    QString::fromUtf8("Summarize again  Ctrl+J"));
  header->addWidget(again_);
  collapse_ = new IconButton(
      theme_, [this] { toggleCollapsed(); }, this);
  header->addWidget(collapse_);
  outer->addLayout(header);
  content_ = new QWidget(this);
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  contentLayout_->setSpacing(5);
  outer->addWidget(content_);

  auto redo = [this] { rebuild(); };
  connections_.push_back(summary_->state.observe(redo));
  connections_.push_back(summary_->text.observe([this] {
    if (!refillLines()) rebuild();
  }));
  connections_.push_back(summary_->model.observe(redo));
  connections_.push_back(summary_->outdated.observe(redo));
  connections_.push_back(theme_.onRedraw(redo));
  rebuild();
}

SummaryCard::~SummaryCard() = default;

void SummaryCard::toggleCollapsed() {
  collapsed_ = !collapsed_;
  defaults_.set(kCollapsedKey, collapsed_);
  crossFade(this, easedMotion(0.15, QEasingCurve::InOutQuad));
  rebuild();
}

void SummaryCard::summarizeAgain() { summary_->start(false, true, label_()); }

void SummaryCard::rebuild() {
  using S = app::ConversationSummary;
  const auto& state = *summary_->state;
  // The card fades in and out, and a new state fades in over the old one; the text growing as
  // it is written does not.
  const bool hidden = std::holds_alternative<S::Hidden>(state);
  const auto fade = easedMotion(0.2, QEasingCurve::InOutQuad);
  if (hidden && isVisible()) hideWith(this, {fade});
  if (!hidden && isHidden()) {
    showWith(this, {fade});
  } else if (!hidden && shownState_ && *shownState_ != state.index()) {
    crossFade(this, fade);
  }
  setVisible(!hidden);
  shownState_ = state.index();
  const bool done = std::holds_alternative<S::Done>(state);
  const std::string& model = *summary_->model;
  QString modelText;
  if (done && !model.empty())
    modelText =
        *summary_->outdated
            ? QString::fromUtf8("%1 · new messages since").arg(QString::fromStdString(model))
            : QString::fromStdString(model);
  tintText(title_, tokenColor(theme_, &app::ThemeTokens::text2));
  tintText(model_, tokenColor(theme_, &app::ThemeTokens::text3));
  tintText(status_, tokenColor(theme_, &app::ThemeTokens::text3));
  model_->setText(modelText);
  model_->setVisible(!modelText.isEmpty());
  const ShownLines shown = shownLines(*summary_->text);
  const QString progress = status(state, !shown.lines.empty(), label_());
  status_->setText(progress);
  status_->setVisible(!progress.isEmpty());
  spinner_->setVisible(!progress.isEmpty());
  again_->setVisible(done);
  const QString toggle = collapsed_ ? "Show summary" : "Hide summary";
  collapse_->setSymbol(collapsed_ ? "chevron.down" : "chevron.up", toggle, toggle);

  // A button may be running its click when the card rebuilds: widgets leave now and go later.
  const auto drop = [](QWidget* w) {
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
  };
  lines_.clear();
  linesCut_ = false;
  while (QLayoutItem* item = contentLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) drop(w);
    if (QLayout* l = item->layout()) {
      while (QLayoutItem* inner = l->takeAt(0)) {
        if (inner->widget()) drop(inner->widget());
        delete inner;
      }
    }
    delete item;
  }
  content_->setVisible(!collapsed_);
  if (collapsed_) return;
  const QColor text2 = tokenColor(theme_, &app::ThemeTokens::text2);
  // The buttons wear the theme, not the platform's light ones.
  const auto token = [this](app::Token t) { return css(tokenColor(theme_, t)); };
  const QString look =
      QString(
          "QPushButton { border-radius: 7px; padding: 3px 12px; border: 1px solid %1;"
          " background: %2; color: %3; }"
          " QPushButton:pressed { background: %1; }"
          " QPushButton:focus { border: 1px solid %4; }")
          .arg(token(&app::ThemeTokens::line), token(&app::ThemeTokens::kbd),
               token(&app::ThemeTokens::text), token(&app::ThemeTokens::accent));
  auto button = [this, look](const QString& title, std::function<void()> action) {
    auto* b = new QPushButton(title, content_);
    b->setFont(uiFont(12.5));
    b->setStyleSheet(look);
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
    return b;
  };
  if (const auto* failed = std::get_if<S::Failed>(&state)) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    auto* message = label(QString::fromStdString(failed->message), 12.5, text2, content_);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(message, 1);
    row->addSpacing(8);
    row->addWidget(button("Try Again", [this] { summary_->start(false, true, label_()); }));
    if (failed->message.find("Settings") != std::string::npos)
      row->addWidget(button(QString::fromUtf8("AI Settings…"), [this] { openSettings_(); }));
    contentLayout_->addLayout(row);
    return;
  }
  if (std::holds_alternative<S::NotSetUp>(state)) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    auto* message =
        label("Summaries need a model: one on this computer, or your OpenAI or Anthropic account.",
              12.5, text2, content_);
    message->setWordWrap(true);
    row->addWidget(message, 1);
    row->addSpacing(8);
    row->addWidget(button(QString::fromUtf8("Choose a Model…"), [this] { openSettings_(); }));
    contentLayout_->addLayout(row);
    return;
  }
  const QColor lineColour =
      *summary_->outdated ? text2 : tokenColor(theme_, &app::ThemeTokens::text);
  for (const std::string& line : shown.lines) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* bullet =
        label(QString::fromUtf8("•"), 13, tokenColor(theme_, &app::ThemeTokens::text3), content_);
    bullet->setAlignment(Qt::AlignTop);
    row->addWidget(bullet, 0, Qt::AlignTop);
    auto* text = label(lineHtml(line), 13, lineColour, content_);
    text->setTextFormat(Qt::RichText);
    text->setObjectName("summaryLine");
    text->setProperty("plain", plainLine(line));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setOpenExternalLinks(false);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    contentLayout_->addLayout(row);
    lines_.push_back(text);
  }
  linesCut_ = shown.cut;
  if (shown.cut) {
    auto* rest = label("The rest of this answer is not shown: it is far longer than a summary.",
                       11.5, tokenColor(theme_, &app::ThemeTokens::text3), content_);
    rest->setObjectName("summaryCut");
    rest->setWordWrap(true);
    contentLayout_->addWidget(rest);
  }
}

bool SummaryCard::refillLines() {
  using S = app::ConversationSummary;
  const auto& state = *summary_->state;
  if (collapsed_ ||
      !(std::holds_alternative<S::Working>(state) || std::holds_alternative<S::Done>(state)))
    return false;
  const ShownLines shown = shownLines(*summary_->text);
  if (lines_.empty() || lines_.size() != shown.lines.size() || linesCut_ != shown.cut) return false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const QString plain = plainLine(shown.lines[i]);
    if (lines_[i]->property("plain").toString() == plain) continue;
    lines_[i]->setText(lineHtml(shown.lines[i]));
    lines_[i]->setProperty("plain", plain);
  }
  return true;
}

QString SummaryCard::statusText() const { return status_->isVisible() ? status_->text() : ""; }

QString SummaryCard::headerModelText() const { return model_->text(); }

std::vector<QString> SummaryCard::lineTexts() const {
  std::vector<QString> out;
  for (const QLabel* line : lines_) out.push_back(line->property("plain").toString());
  return out;
}

std::vector<QString> SummaryCard::buttonTexts() const {
  std::vector<QString> out;
  for (auto* b : content_->findChildren<QPushButton*>()) out.push_back(b->text());
  return out;
}

void SummaryCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(rect()).adjusted(20.5, 14.5, -20.5, -2.5);
  QPainterPath path;
  path.addRoundedRect(card, 10, 10);
  p.fillPath(path, tokenColor(theme_, &app::ThemeTokens::raise));
  p.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::line), 1));
  p.drawPath(path);
  // The AI stars at the head of the header row.
  paintSymbol(p, QRectF(card.left() + 14, card.top() + 11 + 1, 12, 12), "sparkles",
              tokenColor(theme_, &app::ThemeTokens::text2));
}

}  // namespace vorel::views
