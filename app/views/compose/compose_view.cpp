/*
 * Keeps a set of editing widgets and the model's open draft in step in both directions. What the
 * user types goes through edit(), which changes a copy of the draft and hands it to the composer.
 * A change of the draft comes back through an observer to refresh(), which compares the address
 * and subject fields with the draft before it touches them, so the field being typed in is left
 * alone. The writing bar comes and goes between writeWithAI() and dropWriter(). Chords arrive
 * through an application-wide event filter, which the constructor installs and the destructor
 * removes.
 */
#include "app/views/compose/compose_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/views/ai/write_bar.h"
#include "app/views/compose/parts/attachment_chip.h"
#include "app/views/compose/parts/plain_button.h"
#include "app/views/compose/parts/send_button.h"
#include "app/views/compose/parts/symbol_icon.h"
#include "app/views/compose/parts/title_label.h"
#include "app/views/compose/parts/toolbar_button.h"
#include "app/views/compose/recipient_field.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {
namespace {

using app::ThemeTokens;

}  // namespace

// Converts to RGB first, so a colour given as HSV, for example, yields its red, green and blue. An
// invalid colour gives a mid grey instead of an error.
std::string fileIconHex(const QColor& color) {
  const QColor rgb = color.toRgb();
  if (!rgb.isValid()) return "#888888";
  // Cut toward zero, with room for the float's last bit: 0.5 gives 7f, 1.0 stays ff.
  const auto byte = [](float v) { return static_cast<int>(v * 255 + 1e-4f); };
  // One '#', six digits and the terminating null fill the eight bytes exactly. That holds because
  // an RGB component lies between 0 and 1, so byte() gives 0 to 255 and never a third digit.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(rgb.redF()), byte(rgb.greenF()),
                byte(rgb.blueF()));
  return text;
}

// The editor class itself answers. makeBodyEditor() marks its editor with setMessageBody(true) and
// the destructor takes the mark off, so the two calls must stay paired.
RichTextEditor* ComposeView::messageBody() { return RichTextEditor::messageBody(); }

void insertIntoMessageBody(const std::vector<client::TextSpan>& spans) {
  RichTextEditor* body = ComposeView::messageBody();
  if (!body) return;
  body->setFocus(Qt::OtherFocusReason);
  body->insertSpans(spans);
}

// The widgets are all built before the first observer is registered, because refresh() and
// restyle() use them without null checks. The two calls at the end then bring in the colours and
// the draft that may already be open.
ComposeView::ComposeView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setObjectName("composeView");
  // A cancelled dialog returns an empty list, which attach() takes as nothing to do.
  chooseFiles_ = [](QWidget* owner) {
    std::vector<std::string> paths;
    for (const QString& path : QFileDialog::getOpenFileNames(owner, "Attach"))
      paths.push_back(path.toStdString());
    return paths;
  };

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(makeHeader());
  fields_ = makeFields();
  column->addWidget(fields_);
  // The writing bar, while there is one, sits between the fields and the body.
  writerSlot_ = new QVBoxLayout();
  writerSlot_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(writerSlot_);

  auto* bodyBox = new QWidget(this);
  auto* bodyLayout = new QVBoxLayout(bodyBox);
  bodyLayout->setContentsMargins(28, 14, 28, 0);
  body_ = makeBodyEditor();
  body_->setParent(bodyBox);
  bodyLayout->addWidget(body_);
  // The stretch of 1 gives the body the height that the fields, the writing bar and the strip
  // leave over.
  column->addWidget(bodyBox, 1);

  strip_ = new QScrollArea(this);
  strip_->setObjectName("attachmentStrip");
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setFocusPolicy(Qt::NoFocus);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  // 34 of room for the chips plus the 16 that chipRow_ keeps as its bottom margin; the two have to
  // change together.
  strip_->setFixedHeight(34 + 16);
  // The strip shows the view's own background through it.
  strip_->setStyleSheet(
      "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget"
      " { background: transparent; }");
  chipBox_ = new QWidget(strip_);
  chipBox_->setAutoFillBackground(false);
  chipRow_ = new QHBoxLayout(chipBox_);
  chipRow_->setContentsMargins(28, 0, 28, 16);
  chipRow_->setSpacing(8);
  // The stretch stays the last item and pushes the chips to the left; refreshChips() inserts its
  // chips by index in front of it.
  chipRow_->addStretch(1);
  strip_->setWidget(chipBox_);
  strip_->viewport()->setAutoFillBackground(false);
  column->addWidget(strip_);
  // The fields lie over what follows them, so a recipient's suggestions can hang over the body.
  fields_->raise();

  setTabOrder(to_, cc_);
  setTabOrder(cc_, bcc_);
  setTabOrder(bcc_, subject_);
  setTabOrder(subject_, body_);
  // The subject's filter serves the Tab handling. The one on the application sees key presses for
  // whichever widget has the focus, which is what lets the chords work outside this view's own
  // fields.
  subject_->installEventFilter(this);
  qApp->installEventFilter(this);

  // The callbacks capture this, so their connections are kept in connections_ and dropped in the
  // destructor.
  connections_.push_back(model_.composer().compose().observe([this] { refresh(); }));
  // Text put into the body from the find-a-time card, which had the keyboard: the body takes it
  // back, to go on writing after that text.
  connections_.push_back(model_.composer().bodyInserted.observe([this] {
    if (!isVisible() || !model_.composer().compose().get()) return;
    body_->moveCursorAfterMarkup(model_.composer().bodyInserted->end);
    body_->setFocus(Qt::OtherFocusReason);
  }));
  connections_.push_back(model_.composer().composeSchedule.observe([this] { refreshNotes(); }));
  connections_.push_back(model_.composer().composeReminder.observe([this] { refreshNotes(); }));
  // A change of the accounts can alter both the From list and the reason why the message cannot be
  // sent.
  connections_.push_back(model_.list().accounts.observe([this] {
    refreshSenders();
    refreshNotes();
  }));
  connections_.push_back(theme_.onRedraw([this] { restyle(); }));
  restyle();
  refresh();
}

// Takes the view out of the application's event path and drops its observers before the members
// and the child widgets go, so that neither calls into a half-destroyed view. body_ can still be
// used here, since child widgets are deleted later, in the base class's destructor.
ComposeView::~ComposeView() {
  qApp->removeEventFilter(this);
  connections_.clear();
  body_->setMessageBody(false);
}

RichTextEditor* ComposeView::makeBodyEditor() {
  auto* editor = new RichTextEditor(theme_, this);
  editor->setObjectName("messageBody");
  editor->setCore(&model_.core());
  editor->setFontSize(14);
  editor->setMessageBody(true);
  // Agrees with appear(), which sends the keyboard to the body once To is filled and to To
  // otherwise.
  editor->setFocusOnAppear(!draft().to.empty());
  editor->setText(draft().body);
  // Connected after the first setText(), so nothing that call emits can come back as an edit of
  // the draft.
  connect(editor, &RichTextEditor::textEdited, this, [this](const std::string& markup) {
    edit([&](client::ComposeData& d) { d.body = markup; });
  });
  return editor;
}

// Serves the three address rows; a kind other than to or cc is treated as bcc throughout, so it
// must not be called for the subject or the body.
RecipientField* ComposeView::makeRecipientField(Field kind) {
  auto* field = new RecipientField(model_, theme_, this);
  field->setObjectName(kind == Field::to ? "to" : kind == Field::cc ? "cc" : "bcc");
  field->setSlot(kind == Field::to   ? RecipientField::Slot::to
                 : kind == Field::cc ? RecipientField::Slot::cc
                                     : RecipientField::Slot::bcc);
  // Focus given to the field as a whole lands in its line edit. takeFocus(), the Cc Bcc button and
  // the tab order rely on this.
  field->setFocusProxy(field->edit());
  // A screen reader names each field by its row's label.
  field->edit()->setAccessibleName(kind == Field::to ? "To" : kind == Field::cc ? "Cc" : "Bcc");
  // The rows' text is 13.5 pt, like the subject's; the suggestions keep their own 13 pt.
  field->edit()->setFont(uiFont(13.5));
  // Written before anything re-reads the draft: the other fields' suggestions read it.
  connect(field, &RecipientField::changed, this, [this, kind](const QString& text) {
    edit([&](client::ComposeData& d) {
      (kind == Field::to ? d.to : kind == Field::cc ? d.cc : d.bcc) = text.toStdString();
    });
  });
  return field;
}

QWidget* ComposeView::makeHeader() {
  auto* header = new Underlined(theme_, this);
  header->setFixedHeight(52);
  auto* row = new QHBoxLayout(header);
  // fitToolbar() adds up these margins, the spacing of 4 and the gap of 6 before Send as plain
  // numbers, so a change here must be made there too.
  row->setContentsMargins(28, 0, 16, 0);
  row->setSpacing(4);
  title_ = new TitleLabel(header);
  title_->setObjectName("composeTitle");
  title_->setFont(uiFont(13, QFont::DemiBold));
  // With its width hint ignored, a long subject cannot widen the header; the title takes what the
  // buttons leave.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title_, 1);

  struct Tool {
    const char* icon;
    const char* title;
    const char* key;
  };
  // Discarding is ⇧⌘⌫ here: Ctrl+Backspace deletes a word in every text field of this desktop,
  // and a slip there must not throw the message away.
  const Tool tools[] = {{"paperclip", "Attach", "⇧⌘A"},
                        {"sparkles", "Write with AI", "⌘J"},
                        {"text.badge.plus", "Insert snippet", "⌘;"},
                        {"bell", "Remind me if no reply", "⇧⌘H"},
                        {"clock", "Send later", "⇧⌘L"},
                        {"trash", "Discard", "⇧⌘⌫"}};
  // toolbar_ gets the buttons in the order of the table, and the connections below pick them by
  // index: 0 is Attach, 5 is Discard. Reordering or inserting a tool means renumbering those.
  for (const Tool& tool : tools) {
    auto* button = new ToolbarButton(theme_, tool.icon, tool.title, tool.key, header);
    toolbar_.push_back(button);
    row->addWidget(button);
  }
  connect(toolbar_[0], &QAbstractButton::clicked, this, [this] { attach(); });
  connect(toolbar_[1], &QAbstractButton::clicked, this, [this] { writeWithAI(); });
  connect(toolbar_[2], &QAbstractButton::clicked, this,
          [this] { model_.palette.set(app::PaletteMode::snippets); });
  connect(toolbar_[3], &QAbstractButton::clicked, this,
          [this] { model_.palette.set(app::PaletteMode::remind); });
  connect(toolbar_[4], &QAbstractButton::clicked, this,
          [this] { model_.palette.set(app::PaletteMode::sendLater); });
  connect(toolbar_[5], &QAbstractButton::clicked, this,
          [this] { model_.composer().discardCompose(); });
  row->addSpacing(6);
  send_ = new SendButton(theme_, header);
  send_->setObjectName("send");
  connect(send_, &QAbstractButton::clicked, this, [this] { send(); });
  row->addWidget(send_);
  return header;
}

// Moves the content widget into the new row, which owns it from then on. The label's fixed width
// makes the contents of the rows start at the same place, and its object name is how restyle()
// finds it to colour it.
QWidget* ComposeView::makeRow(const QString& label, QWidget* content, QWidget* parent) {
  auto* row = new Underlined(theme_, parent);
  row->setFixedHeight(40);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* name = new QLabel(label, row);
  name->setObjectName("rowLabel");
  name->setFont(uiFont(12.5));
  name->setFixedWidth(52);
  line->addWidget(name);
  content->setParent(row);
  line->addWidget(content, 1);
  return row;
}

// Hands back the label and the dismiss button through the reference parameters, because the caller
// connects the button and refreshNotes() rewrites the text later. The line itself is the return
// value, to be shown or hidden as a whole.
QWidget* ComposeView::makeNoteLine(const char* symbol, QLabel*& text, QAbstractButton*& dismiss,
                                   const QString& tooltip, QWidget* parent) {
  auto* note = new Underlined(theme_, parent);
  note->setFixedHeight(34);
  auto* line = new QHBoxLayout(note);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(new Symbol(theme_, symbol, &ThemeTokens::text3, 13, note));
  text = new QLabel(note);
  // By default a QLabel guesses whether its text is rich text; plain text makes it show any markup
  // characters literally.
  text->setTextFormat(Qt::PlainText);
  text->setObjectName("noteText");
  text->setFont(uiFont(12.5));
  line->addWidget(text);
  dismiss = new CrossButton(theme_, 9.5, note);
  dismiss->setToolTip(tooltip);
  line->addWidget(dismiss);
  line->addStretch(1);
  return note;
}

QWidget* ComposeView::makeFields() {
  auto* block = new QWidget(this);
  auto* rows = new QVBoxLayout(block);
  rows->setContentsMargins(28, 0, 28, 0);
  rows->setSpacing(0);

  // Said where the user writes, before Send: the sample account has no server to send through.
  cannotSendLine_ = new Underlined(theme_, block);
  cannotSendLine_->setObjectName("cannotSend");
  // In a narrow reader (the today panel beside it) the sentence wraps onto a second line rather
  // than being cut off.
  cannotSendLine_->setMinimumHeight(34);
  auto* cannot = new QHBoxLayout(cannotSendLine_);
  cannot->setContentsMargins(0, 7, 0, 7);
  cannot->setSpacing(8);
  // The symbol sits level with the sentence's first line.
  auto* symbolColumn = new QVBoxLayout();
  // Half the difference between the text's height and the symbol's 13 centres the symbol on the
  // first line: a text height of 18 gives (18 - 13) / 2 = 2. A font lower than the symbol gives 0,
  // not a negative margin.
  symbolColumn->setContentsMargins(0, std::max(0, (QFontMetrics(uiFont(12.5)).height() - 13) / 2),
                                   0, 0);
  symbolColumn->addWidget(
      new Symbol(theme_, "paperplane", &ThemeTokens::text3, 13, cannotSendLine_));
  symbolColumn->addStretch(1);
  cannot->addLayout(symbolColumn);
  cannotSendText_ = new QLabel(cannotSendLine_);
  cannotSendText_->setObjectName("noteText");
  cannotSendText_->setFont(uiFont(12.5));
  cannotSendText_->setWordWrap(true);
  // The sentence takes the line's room, so that it wraps only where the line is too short; its
  // button keeps the end.
  cannot->addWidget(cannotSendText_, 1);
  auto* add = new PlainButton(theme_, "Add Account…", cannotSendLine_);
  add->setObjectName("addAccount");
  connect(add, &QAbstractButton::clicked, this, [this, add] {
    // The menu can live on the stack because exec() returns only after it has closed.
    QMenu menu(this);
    for (const auto choice : app::allAddAccountChoices) {
      // The title is passed with its length, so it does not have to end in a null character.
      menu.addAction(QString::fromUtf8(app::menuTitle(choice).data(),
                                       static_cast<int>(app::menuTitle(choice).size())),
                     [this, choice] { model_.addAccountRequest.assign(choice); });
    }
    menu.exec(add->mapToGlobal(QPoint(0, add->height())));
  });
  cannot->addWidget(add, 0, Qt::AlignTop);
  rows->addWidget(cannotSendLine_);

  sender_ = new QComboBox(block);
  sender_->setObjectName("from");
  sender_->setAccessibleName("From");
  // Reached by mouse only, so Tab does not stop at the account picker.
  sender_->setFocusPolicy(Qt::ClickFocus);
  sender_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  sender_->setPlaceholderText("Choose an account");
  // activated comes from the user's choice and not from setCurrentIndex(), so refreshSenders()
  // does not set the sender by filling the box. The index is a position in senderIds_, which runs
  // parallel to the box's items.
  connect(sender_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && static_cast<size_t>(index) < senderIds_.size())
      model_.composer().setComposeSender(senderIds_[static_cast<size_t>(index)]);
  });
  auto* fromBox = new QWidget(block);
  auto* fromLine = new QHBoxLayout(fromBox);
  fromLine->setContentsMargins(0, 0, 0, 0);
  fromLine->addWidget(sender_);
  fromLine->addStretch(1);
  fromRow_ = makeRow("From", fromBox, block);
  rows->addWidget(fromRow_);

  auto* toBox = new QWidget(block);
  auto* toLine = new QHBoxLayout(toBox);
  toLine->setContentsMargins(0, 0, 0, 0);
  toLine->setSpacing(8);
  to_ = makeRecipientField(Field::to);
  to_->setParent(toBox);
  toLine->addWidget(to_, 1);
  ccButton_ = new PlainButton(theme_, "Cc Bcc", toBox);
  ccButton_->setObjectName("showCc");
  connect(ccButton_, &QAbstractButton::clicked, this, [this] {
    setShowCc(true);
    cc_->setFocus(Qt::OtherFocusReason);
  });
  toLine->addWidget(ccButton_);
  rows->addWidget(makeRow("To", toBox, block));

  cc_ = makeRecipientField(Field::cc);
  ccRow_ = makeRow("Cc", cc_, block);
  rows->addWidget(ccRow_);
  bcc_ = makeRecipientField(Field::bcc);
  bccRow_ = makeRow("Bcc", bcc_, block);
  rows->addWidget(bccRow_);

  subject_ = new QLineEdit(block);
  subject_->setObjectName("compose-subject");
  subject_->setAccessibleName("Subject");
  subject_->setFrame(false);
  // textEdited is emitted for typing but not for setText(), so the text that refresh() writes does
  // not return as a new edit.
  connect(subject_, &QLineEdit::textEdited, this, [this](const QString& text) {
    edit([&](client::ComposeData& d) { d.subject = text.toStdString(); });
  });
  rows->addWidget(makeRow("Subject", subject_, block));

  scheduleLine_ = makeNoteLine("clock", scheduleText_, scheduleDismiss_,
                               "Don't send it then; keep it as a draft", block);
  // Clearing the value is enough: the observer on it runs refreshNotes(), which hides the line.
  connect(scheduleDismiss_, &QAbstractButton::clicked, this,
          [this] { model_.composer().composeSchedule.set(std::nullopt); });
  rows->addWidget(scheduleLine_);
  reminderLine_ = makeNoteLine("bell", reminderText_, reminderDismiss_, "No reminder", block);
  connect(reminderDismiss_, &QAbstractButton::clicked, this,
          [this] { model_.composer().composeReminder.set(std::nullopt); });
  rows->addWidget(reminderLine_);

  subject_->setFont(uiFont(13.5));
  // Comes last because it needs both rows and the Cc Bcc button to exist.
  setShowCc(false);
  return block;
}

// Only the three address fields have such a widget; subject, body and ai give null, which a caller
// has to expect.
RecipientField* ComposeView::recipientField(Field field) const {
  switch (field) {
    case Field::to:
      return to_;
    case Field::cc:
      return cc_;
    case Field::bcc:
      return bcc_;
    default:
      return nullptr;
  }
}

// Compares accessible names, exactly and with regard to case.
QAbstractButton* ComposeView::toolbarButton(const QString& title) const {
  for (QAbstractButton* button : toolbar_)
    if (button->accessibleName() == title) return button;
  return nullptr;
}

std::vector<QWidget*> ComposeView::chips() const { return chips_; }

// Returns a copy, so changing the result does not touch the model; changes have to go through
// edit(). The blank draft for the closed state spares callers a check.
client::ComposeData ComposeView::draft() const {
  const auto& open = model_.composer().compose().get();
  return open ? *open : client::ComposeData{};
}

// The change runs before this returns, so callers may capture their locals by reference. It works
// on a copy, and the composer receives the finished draft in one step, however many fields the
// change touched.
void ComposeView::edit(const std::function<void(client::ComposeData&)>& change) {
  if (!model_.composer().compose().get()) return;
  client::ComposeData changed = *model_.composer().compose().get();
  change(changed);
  model_.composer().editCompose(std::move(changed));
}

// Brings the view up to date with the draft and spots the moment when one opens: open now but not
// at the last call. Replacing one open draft by another without a closed state between does not
// count as opening, so the focus and the Cc rows stay as they are then.
void ComposeView::refresh() {
  const bool open = model_.composer().compose().get().has_value();
  const bool opened = open && !wasOpen_;
  wasOpen_ = open;
  const client::ComposeData d = draft();
  title_->setText(d.subject.empty() ? QString("New message") : qs(d.subject));
  title_->update();
  // Setting a line edit's text moves its cursor to the end, so equal text is skipped. Typing "an"
  // into To makes the draft's to "an" as well; the refresh that follows finds them equal and the
  // cursor stays put.
  for (auto [field, text] : {std::pair{to_, &d.to}, {cc_, &d.cc}, {bcc_, &d.bcc}}) {
    if (field->text().toStdString() != *text) field->setText(qs(*text));
  }
  if (subject_->text().toStdString() != d.subject) {
    subject_->setText(qs(d.subject));
    // A subject from the draft (a reply's, a forward's) shows its beginning, not its end where
    // the line edit leaves the cursor; a field the person is typing in keeps its cursor.
    if (!subject_->hasFocus()) subject_->setCursorPosition(0);
  }
  // A draft just opened shows the beginning of every field, the one the keyboard was in too.
  if (opened) {
    for (QLineEdit* field : {to_->edit(), cc_->edit(), bcc_->edit(), subject_})
      field->setCursorPosition(0);
  }
  if (writer_ && *writer_->lastBody && d.body == **writer_->lastBody) {
    // The writer's answer: one step of the editor's undo history, so Ctrl+Z brings the
    // person's own words back.
    body_->replaceText(d.body);
  } else {
    body_->setText(d.body);
  }
  refreshChips();
  refreshSenders();
  refreshNotes();
  // Comes after the fields are filled, since it moves the keyboard into one of them and places the
  // body's cursor.
  if (opened) appear();
}

void ComposeView::refreshSenders() {
  std::vector<int64_t> ids;
  QStringList names;
  for (const auto& account : model_.composer().senders()) {
    ids.push_back(account.id);
    names.push_back(qs(account.address));
  }
  // The items are rebuilt only when the ids or their order differ, so an ordinary keystroke in the
  // message does not clear the picker. senderIds_ is replaced together with the items to keep both
  // in the same order.
  if (ids != senderIds_) {
    senderIds_ = ids;
    const QSignalBlocker quiet(sender_);
    sender_->clear();
    sender_->addItems(names);
  }
  const auto account = draft().accountId;
  const auto at = account ? std::find(ids.begin(), ids.end(), *account) : ids.end();
  const QSignalBlocker quiet(sender_);
  // With ids 4 and 9 and a draft from account 9 the index is 1. A draft without an account, or
  // with one that is not in the list, gives -1, and the box shows its placeholder.
  sender_->setCurrentIndex(at == ids.end() ? -1 : static_cast<int>(at - ids.begin()));
  // With fewer than two senders there is nothing to choose, so the row is hidden.
  fromRow_->setVisible(ids.size() >= 2);
}

// Each line shows only while its value exists. The reason for not sending is asked for anew on
// each call instead of being observed, so it is only as fresh as the last change of draft,
// schedule, reminder or accounts.
void ComposeView::refreshNotes() {
  const auto why = model_.composer().cannotSend();
  cannotSendLine_->setVisible(why.has_value());
  if (why) cannotSendText_->setText(qs(*why));
  const auto& schedule = model_.composer().composeSchedule.get();
  scheduleLine_->setVisible(schedule.has_value());
  if (schedule) {
    scheduleText_->setText("Scheduled for " + qs(schedule->label) + ". Esc keeps it scheduled.");
  }
  const auto& reminder = model_.composer().composeReminder.get();
  reminderLine_->setVisible(reminder.has_value());
  if (reminder) {
    reminderText_->setText("Back in your inbox on " + qs(reminder->label) + " if nobody replies");
  }
}

void ComposeView::refreshChips() {
  const std::vector<client::ComposeFile> files = draft().attachments;
  // Edits of the text arrive here as well; while the attachments are the same, the chips are kept
  // and only the strip's visibility is set.
  if (files == shownFiles_ && chips_.size() == files.size()) {
    strip_->setVisible(!files.empty());
    return;
  }
  shownFiles_ = files;
  // A chip's own callback edits the draft, which can lead back here while that chip is still
  // handling its click. Hiding it now and deleting it from the event loop keeps it alive until the
  // click is done.
  for (QWidget* chip : chips_) {
    chip->hide();
    chip->deleteLater();
  }
  chips_.clear();
  for (size_t i = 0; i < files.size(); ++i) {
    auto* chip = new Chip(
        model_.core(), theme_, files[i],
        [this, i] {
          // The chip remembers its position, which holds because a changed list rebuilds the
          // chips. The bounds check covers a draft that has become shorter or been replaced before
          // the callback runs.
          edit([i](client::ComposeData& d) {
            if (i < d.attachments.size())
              d.attachments.erase(d.attachments.begin() + static_cast<std::ptrdiff_t>(i));
          });
        },
        chipBox_);
    // Chips waiting for deletion may still be in the layout; inserting at 0, 1, 2 puts the new
    // ones ahead of them and of the closing stretch.
    chipRow_->insertWidget(static_cast<int>(i), chip);
    chips_.push_back(chip);
  }
  strip_->setVisible(!files.empty());
}

// The style sheets hold colours as text, so a theme change does not reach them by itself: they are
// put together again on each redraw of the theme. name() writes "#rrggbb", without alpha. Labels
// are found by object name, so a new row or note needs one of the two names to be coloured.
void ComposeView::restyle() {
  const QString text = tokenColor(theme_, &ThemeTokens::text).name();
  const QString text2 = tokenColor(theme_, &ThemeTokens::text2).name();
  const QString text3 = tokenColor(theme_, &ThemeTokens::text3).name();
  const QString accent = tokenColor(theme_, &ThemeTokens::accent).name();
  const QString accentText = tokenColor(theme_, &ThemeTokens::accentText).name();
  const QString raise = tokenColor(theme_, &ThemeTokens::raise).name();
  const QString line = tokenColor(theme_, &ThemeTokens::line).name();
  const QString field = QString(
                            "QLineEdit { border: none; background: transparent; color: %1;"
                            " selection-background-color: %2; selection-color: %3; }")
                            .arg(text, accent, accentText);
  subject_->setStyleSheet(field);
  styleScrollBar(*body_->verticalScrollBar(), theme_);
  title_->setStyleSheet("color: " + text);
  for (QLabel* label : findChildren<QLabel*>("rowLabel")) label->setStyleSheet("color: " + text3);
  for (QLabel* label : findChildren<QLabel*>("noteText")) label->setStyleSheet("color: " + text2);
  sender_->setStyleSheet(
      QString("QComboBox { border: 1px solid %1; border-radius: 6px; padding: 2px 8px;"
              " color: %2; background: %3; }"
              " QComboBox::drop-down { border: none; width: 14px; }"
              " QComboBox QAbstractItemView { color: %2; background: %3;"
              " selection-background-color: %4; selection-color: %5; }")
          .arg(line, text, raise, accent, accentText));
  sender_->setFont(uiFont(13.5));
  for (QWidget* chip : chips_) chip->update();
  update();
}

void ComposeView::appear() {
  // Builds the core's address index before the first keystroke; the answer does not matter.
  auto core = &model_.core();
  // The job captures the core and not the view, so the view may go while it runs. The exception is
  // caught inside the job because failing to warm the index must not keep the draft from opening.
  model_.environment().main->background([core] {
    try {
      core->suggestAddresses("", std::nullopt, "");
    } catch (const std::exception& caught) {
      app::logFailure("suggestAddresses", caught);
    }
  });
  const client::ComposeData d = draft();
  setShowCc(!d.cc.empty() || !d.bcc.empty());
  // Only noted here, because the view may not be visible yet; takeFocus() acts on it now or,
  // failing that, from showEvent().
  pendingFocus_ = d.to.empty() ? Field::to : Field::body;
  takeFocus();
}

// Works once per request: the wish is cleared before the focus moves, so showing the view again
// later leaves the keyboard where it is. While the view is hidden the wish is kept.
void ComposeView::takeFocus() {
  if (!pendingFocus_ || !isVisible()) return;
  QWidget* target = *pendingFocus_ == Field::to ? static_cast<QWidget*>(to_) : body_;
  pendingFocus_.reset();
  target->setFocus(Qt::OtherFocusReason);
  // A draft can open with text already in its body; writing starts above that text.
  if (target == body_) body_->moveCursor(QTextCursor::Start);
}

void ComposeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  takeFocus();
}

// The two rows and the button are opposites: the button is there only while Cc and Bcc are hidden.
void ComposeView::setShowCc(bool shows) {
  showCc_ = shows;
  ccRow_->setVisible(shows);
  bccRow_->setVisible(shows);
  ccButton_->setVisible(!shows);
}

void ComposeView::attach() {
  const std::vector<std::string> paths =
      chooseFiles_ ? chooseFiles_(this) : std::vector<std::string>{};
  if (paths.empty()) return;
  const QMimeDatabase types;
  // The chosen files go in as one edit, so the composer gets one new draft and not one for each
  // file. Only name, type and path are stored; the contents are not read here.
  edit([&](client::ComposeData& d) {
    for (const std::string& path : paths) {
      const QFileInfo info(qs(path));
      // The type is judged by the file name alone, without opening the file: "notes.txt" gives
      // text/plain, and a name with no known extension ends as application/octet-stream.
      const QMimeType type = types.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
      const std::string mime = type.isValid() && !type.isDefault() ? type.name().toStdString()
                                                                   : "application/octet-stream";
      d.attachments.push_back({info.fileName().toStdString(), mime, path});
    }
  });
}

// The first call opens the bar and puts the keyboard in it. A later call, with the bar still open,
// starts the writing, except in the Asking state, where it does nothing.
void ComposeView::writeWithAI() {
  if (!writer_) {
    writer_ = app::AIWriter::make();
    writeBar_ = new WriteBar(
        writer_, model_, theme_, [this] { closeWriter(); }, this);
    writerSlot_->addWidget(writeBar_);
    writeBar_->field()->setFocus();
    // The user's own edit of a finished text keeps it and closes the bar.
    writerWatch_ = model_.composer().compose().observe([this] {
      const auto& compose = model_.composer().compose().get();
      if (writer_ && compose && std::holds_alternative<app::AIWriter::Done>(*writer_->state) &&
          *writer_->lastBody != compose->body)
        dropWriter();
    });
    return;
  }
  if (std::holds_alternative<app::AIWriter::Asking>(*writer_->state)) return;
  writer_->write(model_);
}

// Leaves the keyboard where it is, unlike closeWriter(), since it also runs while the user is
// typing. The watch goes first, so that a change of the draft during release() does not call back
// in here. The bar is deleted later because its close callback may be what led here.
void ComposeView::dropWriter() {
  writerWatch_.reset();
  if (writer_) writer_->release(model_);
  writer_.reset();
  if (writeBar_) {
    writeBar_->hide();
    writeBar_->deleteLater();
    writeBar_ = nullptr;
  }
}

void ComposeView::closeWriter() {
  dropWriter();
  body_->setFocus();
  model_.composer().composeEdited();
}

void ComposeView::send() { model_.composer().sendCompose(std::nullopt, std::nullopt); }

// One press undoes one layer: the palette, then the writing bar, and only then the draft itself.
// While the writer is Working, the press stops it and leaves the bar open; a finished text is
// taken back and the bar closes.
void ComposeView::escape() {
  if (model_.palette.get()) {
    model_.palette.set(std::nullopt);
    return;
  }
  // The writing bar, when open, takes Escape first.
  if (writer_) {
    if (std::holds_alternative<app::AIWriter::Working>(*writer_->state)) {
      writer_->stop();
    } else {
      // The undo needs the writer, which closeWriter() lets go of, so it has to come first.
      if (std::holds_alternative<app::AIWriter::Done>(*writer_->state)) writer_->undo(model_);
      closeWriter();
    }
    return;
  }
  model_.composer().closeCompose();
}

void ComposeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitToolbar();
}

void ComposeView::fitToolbar() {
  // The toolbar keeps its size and the title gives way, cut with an ellipsis. This desktop writes
  // its chords as words ("Ctrl+Shift+Backspace"), which make the hints three times as wide as
  // glyphs would: whole, they leave no room even for an empty title in a reader column of the
  // window's default size, and Send is pushed out of the window. So once the title is down to a
  // word or so, the hints go and the icons, with the hints as tooltips, stay; Send's own hint,
  // as wide as three icons, goes next, so that a reply's title keeps its first words.
  constexpr int kTitleRoom = 96;
  // The casts here are unchecked: send_ must be a SendButton and toolbar_ may hold only
  // ToolbarButtons, as makeHeader() fills them.
  auto* send = static_cast<SendButton*>(send_);
  // The fixed parts come to 146. If Send is 100 wide and each of the six tools 90 with its hint
  // and 28 without, full is 246 + 6 * 94 = 810 and bare is 246 + 6 * 32 = 438. At a width of 600
  // the tools lose their hints and Send keeps its own; at 430 Send's goes too.
  int full = 28 + 16 + kTitleRoom + 6 + send->fullSize().width();
  int bare = full;
  for (QAbstractButton* button : toolbar_) {
    auto* tool = static_cast<ToolbarButton*>(button);
    full += tool->fullSize().width() + 4;
    bare += tool->bareSize().width() + 4;
  }
  const bool keys = width() >= full;
  for (QAbstractButton* button : toolbar_) static_cast<ToolbarButton*>(button)->setShowsKey(keys);
  send->setShowsKey(width() >= bare);
}

void ComposeView::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), tokenColor(theme_, &ThemeTokens::reader));
}

void ComposeView::keyPressEvent(QKeyEvent* event) {
  // Escape reaches here from any field that left it alone (a recipient field keeps it while its
  // suggestions show).
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    escape();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Returns true when the key was used, which stops it from reaching the focused widget; false lets
// it go on as usual. The modifiers must match exactly, so adding Alt to a chord turns it off.
bool ComposeView::chord(QKeyEvent& event) {
  // Enter on the number pad carries the keypad modifier; without removing it, Ctrl with that key
  // would not count as a plain chord and would not send.
  const auto mods = event.modifiers() & ~Qt::KeypadModifier;
  const bool shift = mods == (Qt::ControlModifier | Qt::ShiftModifier);
  const bool plain = mods == Qt::ControlModifier;
  if (!shift && !plain) return false;
  // Over the palette the palette's own chords switch its mode; the others act on the draft, which
  // the palette then no longer serves.
  const auto closePalette = [this] {
    if (model_.palette.get()) model_.palette.set(std::nullopt);
  };
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!plain) return false;
      closePalette();
      send();
      return true;
    case Qt::Key_A:
      // Ctrl+A without Shift is left to the field, where it selects all the text.
      if (!shift) return false;
      closePalette();
      attach();
      return true;
    case Qt::Key_J:
      if (!plain) return false;
      closePalette();
      writeWithAI();
      return true;
    case Qt::Key_Semicolon:
      if (!plain) return false;
      model_.palette.set(app::PaletteMode::snippets);
      return true;
    case Qt::Key_H:
      if (!shift) return false;
      model_.palette.set(app::PaletteMode::remind);
      return true;
    case Qt::Key_L:
      if (!shift) return false;
      model_.palette.set(app::PaletteMode::sendLater);
      return true;
    case Qt::Key_Backspace:
      if (!shift) return false;
      closePalette();
      model_.composer().discardCompose();
      return true;
    default:
      return false;
  }
}

bool ComposeView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  // Tab in the subject goes to the body directly, whatever else could take the focus in between.
  // Shift+Tab does not match and keeps its normal way back.
  if (watched == subject_ && key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier) {
    body_->setFocus(Qt::TabFocusReason);
    return true;
  }
  // The toolbar's chords work anywhere in the window while a draft is open here, the palette's
  // field included; only a key press's first delivery counts.
  if (!watched->isWidgetType() || !isVisible() || !model_.composer().compose().get()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  // A key that the focused widget ignores is offered to its parents in turn, and the application's
  // filter sees each of those deliveries. Taking only the one to the focused widget, or to the
  // window when nothing has the focus, keeps a chord from running more than once for one press.
  if (QWidget* focus = QApplication::focusWidget()) {
    if (widget != focus) return false;
  } else if (!widget->isWindow()) {
    return false;
  }
  // Keys pressed in another window, such as a dialog, are left to that window.
  if (widget->window() != window()) return false;
  return chord(*key);
}

}  // namespace vorel::views
