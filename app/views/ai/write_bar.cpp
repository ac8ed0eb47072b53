// The writing bar: a raised rounded panel with the AI stars, the instruction field and hint
// buttons (a title and the key that does the same), and the status line under the field.
#include "app/views/ai/write_bar.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

namespace {

// Builds the bar's widgets once and lets refresh() bring everything that depends on the writer's
// state up to date: the status line, the spinner, the Choose a Model button and the hint buttons.
// refresh() runs at the end of the constructor and again when the writer's state, its model or the
// theme changes. Typing goes straight into the writer's instruction, while Return, Escape and the
// hint buttons call the writer or close_. The handlers don't update the widgets themselves; the
// observers do that.
constexpr int kOuterSide = 20;
constexpr int kOuterTop = 12;
// sizeHint() and paintEvent() both lay out from these two values, so a change here moves the text
// and the button's width together.
constexpr double kHintMargin = 8;
constexpr double kHintGap = 5;

QFont hintTitleFont() { return uiFont(12); }
QFont hintKeyFont() { return uiFont(10.5); }

}  // namespace

// A hint button: its title, then the key that does the same in smaller, fainter type, on a
// rounded fill. text() is the title.
class WriteBar::HintButton : public QAbstractButton {
 public:
  // The size is fixed once, from sizeHint(), so the title must be set before that call; key_ is
  // already set by the initializer list.
  HintButton(const app::ThemeStore& theme, const QString& title, QString key, QWidget* parent)
      : QAbstractButton(parent), theme_(theme), key_(std::move(key)) {
    setText(title);
    setAccessibleName(title);
    // The key is painted and is not part of text(), so this property is how it can be read from
    // outside.
    setProperty("key", key_);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
  }
  QSize sizeHint() const override {
    // With a title 30.2 wide and a key 17.5 wide this gives 8 + 30.2 + 5 + 17.5 + 8 = 68.7,
    // rounded up to 69 so that the last glyph keeps its room.
    const double width = kHintMargin + QFontMetricsF(hintTitleFont()).horizontalAdvance(text()) +
                         kHintGap + QFontMetricsF(hintKeyFont()).horizontalAdvance(key_) +
                         kHintMargin;
    return {static_cast<int>(std::ceil(width)), 22};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(path, tokenColor(theme_, &app::ThemeTokens::fill));
    const double title = QFontMetricsF(hintTitleFont()).horizontalAdvance(text());
    p.setFont(hintTitleFont());
    p.setPen(tokenColor(theme_, &app::ThemeTokens::text));
    p.drawText(QRectF(kHintMargin, 0, title + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
    p.setFont(hintKeyFont());
    p.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
    // The rectangle runs past the right edge; the key is left-aligned, so only where it starts
    // matters.
    p.drawText(QRectF(kHintMargin + title + kHintGap, 0, width(), height()),
               Qt::AlignLeft | Qt::AlignVCenter, key_);
  }

 private:
  const app::ThemeStore& theme_;
  QString key_;
};

WriteBar::WriteBar(std::shared_ptr<app::AIWriter> writer, app::AppModel& model,
                   const app::ThemeStore& theme, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      writer_(std::move(writer)),
      model_(model),
      theme_(theme),
      close_(std::move(close)) {
  auto* column = new QVBoxLayout(this);
  // kOuterSide and kOuterTop are the space outside the panel and must match the insets in
  // paintEvent(); the rest is padding inside it. The bottom has padding only, as the panel reaches
  // the widget's lower edge.
  column->setContentsMargins(kOuterSide + 12, kOuterTop + 9, kOuterSide + 12, 9);
  column->setSpacing(6);
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  // The stars are painted in this gap; the field's text lines up with the status line below.
  row->addSpacing(22);
  field_ = new QLineEdit(this);
  field_->setFrame(false);
  field_->setFont(uiFont(13));
  field_->setMinimumHeight(22);
  const auto& compose = model_.composer().compose().get();
  field_->setPlaceholderText(
      compose && compose->replyingTo
          ? "What should the reply say? Rough notes are fine, or leave it empty."
          : "What should the email say? Rough notes are fine.");
  field_->setText(QString::fromStdString(*writer_->instruction));
  field_->installEventFilter(this);
  // textEdited reports the user's own edits and not setText(), so code that sets the field must
  // pass the text to the writer itself.
  QObject::connect(field_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { writer_->instruction.set(text.toStdString()); });
  row->addWidget(field_, 1);
  buttons_ = new QHBoxLayout();
  buttons_->setSpacing(6);
  row->addLayout(buttons_);
  column->addLayout(row);
  auto* statusRow = new QHBoxLayout();
  statusRow->setContentsMargins(22 + 2, 0, 0, 0);
  statusRow->setSpacing(6);
  spinner_ = new Spinner(theme_, this, Spinner::kMini);
  statusRow->addWidget(spinner_, 0, Qt::AlignVCenter);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  // Failure messages are shown literally, even if they contain something that looks like markup.
  status_->setTextFormat(Qt::PlainText);
  status_->setFont(uiFont(11.5));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusRow->addWidget(status_, 1);
  chooseModel_ = new QPushButton(QString::fromUtf8("Choose a Model…"), this);
  chooseModel_->setFont(uiFont(11.5));
  QObject::connect(chooseModel_, &QPushButton::clicked, this,
                   [this] { model_.openSettings(app::SettingsPage{app::SettingsPage::Kind::ai}); });
  statusRow->addWidget(chooseModel_);
  column->addLayout(statusRow);

  auto redo = [this] { refresh(); };
  connections_.push_back(writer_->state.observe(redo));
  connections_.push_back(writer_->model.observe(redo));
  connections_.push_back(theme_.onRedraw(redo));
  refresh();
  field_->setFocus();
}

WriteBar::~WriteBar() = default;

void WriteBar::refresh() {
  tintText(field_, tokenColor(theme_, &app::ThemeTokens::text));
  // The bar paints the field's ground, in either theme.
  QPalette colours = field_->palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  colours.setColor(QPalette::PlaceholderText, tokenColor(theme_, &app::ThemeTokens::text3));
  field_->setPalette(colours);
  tintText(status_, tokenColor(theme_, &app::ThemeTokens::text3));
  const auto status = writer_->status(model_.ai().settings->label);
  status_->setVisible(status.has_value());
  // The whole message is kept apart from the label, whose text fitStatus() may cut.
  statusFull_ = status ? QString::fromStdString(*status) : QString();
  fitStatus();
  spinner_->setVisible(status.has_value() &&
                       std::holds_alternative<app::AIWriter::Working>(*writer_->state));
  chooseModel_->setVisible(std::holds_alternative<app::AIWriter::NotSetUp>(*writer_->state));
  // A refresh may run inside the click of one of these buttons, so they are not deleted on the
  // spot: deleteLater() waits for the event loop. Until then they are hidden and no longer
  // children of the bar.
  for (QAbstractButton* b : shown_) {
    b->hide();
    b->setParent(nullptr);
    b->deleteLater();
  }
  shown_.clear();
  struct Hint {
    const char* title;
    const char* key;
    std::function<void()> action;
  };
  std::vector<Hint> hints;
  const auto& state = *writer_->state;
  if (std::holds_alternative<app::AIWriter::Working>(state)) {
    hints.push_back({"Stop", "esc", [this] { writer_->stop(); }});
  } else if (std::holds_alternative<app::AIWriter::Done>(state)) {
    hints.push_back({"Keep", "↩", [this] { close_(); }});
    hints.push_back({"Try Again", "⌘J", [this] { writer_->write(model_); }});
    // The undo comes before close_(), which may drop the bar this lambda points to.
    hints.push_back({"Undo", "esc", [this] {
                       writer_->undo(model_);
                       close_();
                     }});
  } else {
    // Every state but Working and Done offers Write, NotSetUp included.
    hints.push_back({"Write", "↩", [this] { writer_->write(model_); }});
  }
  for (auto& hint : hints) {
    // Keys are listed in Mac form and capText() gives the desktop's own, such as Ctrl+J for ⌘J.
    auto* b = new HintButton(theme_, QString::fromUtf8(hint.title), qs(capText(hint.key)), this);
    QObject::connect(b, &QAbstractButton::clicked, this, [action = hint.action] { action(); });
    buttons_->addWidget(b);
    shown_.push_back(b);
  }
  update();
}

QString WriteBar::statusText() const { return status_->isVisible() ? statusFull_ : ""; }

void WriteBar::fitStatus() {
  // A long failure message is cut after its second line rather than growing the bar.
  const int width = status_->contentsRect().width();
  // Cutting starts from statusFull_ each time, so a wider bar brings back words that a narrow one
  // dropped.
  status_->setText(width > 0 ? twoLines(statusFull_, status_->font(), width) : statusFull_);
}

void WriteBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitStatus();
}

std::vector<QString> WriteBar::buttonTitles() const {
  std::vector<QString> out;
  for (QAbstractButton* b : shown_) out.push_back(b->text());
  return out;
}

void WriteBar::press(const QString& title) {
  for (QAbstractButton* b : shown_)
    if (b->text() == title) {
      // The click can lead to refresh(), which empties shown_, so the loop must not go on after
      // it.
      b->click();
      return;
    }
}

void WriteBar::submit() {
  if (writer_->submit(model_)) close_();
}

void WriteBar::escape() {
  // While the writer works, Escape only stops it and the bar stays open; a further Escape then
  // undoes a Done text and closes. In other states it just closes.
  if (std::holds_alternative<app::AIWriter::Working>(*writer_->state)) {
    writer_->stop();
    return;
  }
  if (std::holds_alternative<app::AIWriter::Done>(*writer_->state)) writer_->undo(model_);
  close_();
}

bool WriteBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the number pad arrives with KeypadModifier. With any other modifier the key goes on
    // to the field untouched.
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        submit();
        return true;
      }
      if (key->key() == Qt::Key_Escape) {
        escape();
        return true;
      }
    }
  }
  return false;
}

void WriteBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half pixels centre the one-pixel outline on whole pixels: in a bar 760 wide its sides lie
  // at 20.5 and 739.5.
  const QRectF bar =
      QRectF(rect()).adjusted(kOuterSide + 0.5, kOuterTop + 0.5, -kOuterSide - 0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(bar, 9, 9);
  p.fillPath(path, tokenColor(theme_, &app::ThemeTokens::raise));
  p.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::line), 1));
  p.drawPath(path);
  // From a left edge of 20.5 the stars take 32.5 to 45.5, inside the 22-pixel gap that starts at
  // 32.
  paintSymbol(p, QRectF(bar.left() + 12, bar.top() + 9 + 5, 13, 13), "sparkles",
              tokenColor(theme_, &app::ThemeTokens::text2));
}

}  // namespace vorel::views
