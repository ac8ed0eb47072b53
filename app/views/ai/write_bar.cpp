// The writing bar: a raised rounded panel with the AI stars, the instruction field and hint
// buttons (a title and the key that does the same), and the status line under the field.
#include "app/views/ai/write_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

namespace {

constexpr int kOuterSide = 20;
constexpr int kOuterTop = 12;

}  // namespace

WriteBar::WriteBar(std::shared_ptr<app::AIWriter> writer, app::AppModel& model,
                   const app::ThemeStore& theme, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      writer_(std::move(writer)),
      model_(model),
      theme_(theme),
      close_(std::move(close)) {
  auto* column = new QVBoxLayout(this);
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
  status_->setText(status ? QString::fromStdString(*status) : QString());
  status_->setVisible(status.has_value());
  spinner_->setVisible(status.has_value() &&
                       std::holds_alternative<app::AIWriter::Working>(*writer_->state));
  chooseModel_->setVisible(std::holds_alternative<app::AIWriter::NotSetUp>(*writer_->state));
  for (QPushButton* b : shown_) {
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
    hints.push_back({"Undo", "esc", [this] {
                       writer_->undo(model_);
                       close_();
                     }});
  } else {
    hints.push_back({"Write", "↩", [this] { writer_->write(model_); }});
  }
  const QColor fill = tokenColor(theme_, &app::ThemeTokens::fill);
  const QColor text = tokenColor(theme_, &app::ThemeTokens::text);
  for (auto& hint : hints) {
    auto* b = new QPushButton(this);
    b->setFlat(true);
    b->setFixedHeight(22);
    b->setProperty("title", QString::fromUtf8(hint.title));
    b->setFont(uiFont(12));
    b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none;"
                             " border-radius: 6px; padding: 0 8px; }")
                         .arg(fill.name(), text.name()));
    b->setText(QString::fromUtf8(hint.title) + "  " + QString::fromStdString(capText(hint.key)));
    QObject::connect(b, &QPushButton::clicked, this, [action = hint.action] { action(); });
    buttons_->addWidget(b);
    shown_.push_back(b);
  }
  update();
}

QString WriteBar::statusText() const { return status_->isVisible() ? status_->text() : ""; }

std::vector<QString> WriteBar::buttonTitles() const {
  std::vector<QString> out;
  for (QPushButton* b : shown_) out.push_back(b->property("title").toString());
  return out;
}

void WriteBar::press(const QString& title) {
  for (QPushButton* b : shown_)
    if (b->property("title").toString() == title) {
      b->click();
      return;
    }
}

void WriteBar::submit() {
  if (writer_->submit(model_)) close_();
}

void WriteBar::escape() {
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
  const QRectF bar =
      QRectF(rect()).adjusted(kOuterSide + 0.5, kOuterTop + 0.5, -kOuterSide - 0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(bar, 9, 9);
  p.fillPath(path, tokenColor(theme_, &app::ThemeTokens::raise));
  p.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::line), 1));
  p.drawPath(path);
  paintSymbol(p, QRectF(bar.left() + 12, bar.top() + 9 + 5, 13, 13), "sparkles",
              tokenColor(theme_, &app::ThemeTokens::text2));
}

}  // namespace vorel::views
