/*
 * Shows core markup as styled text in a QTextEdit and turns edits back into markup. Markup comes
 * in through runsFor, which yields runs, and writeRuns puts those into the document; going out,
 * textChanged leads to writeBack, which reads the runs with runsOf and hands them to the core. The
 * member lastText_ is the meeting point: it stops redundant loads, silent edits and echo loops,
 * while loading_ mutes writeBack during programmatic replacement. Pasted HTML passes through the
 * same runs, so only the four styles survive. Links are filtered by allowedLink both when runs are
 * read and when they are written.
 */
#include "app/views/compose/rich_text_editor.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/state/kit/log_failure.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

// Extra distance between lines, not a line height: it is used with LineDistanceHeight, so it adds
// to whatever height the font gives.
constexpr double kLineSpacing = 5;

// A QPointer, so it turns null by itself when the registered editor is destroyed, and
// messageBody() then gives null instead of a dangling pointer.
QPointer<RichTextEditor>& theMessageBody() {
  static QPointer<RichTextEditor> body;
  return body;
}

// Links look like links without the document holding a colour: the colour follows the theme,
// and a document that held one would need rewriting on every change of it.
class LinkLook : public QSyntaxHighlighter {
 public:
  LinkLook(QTextDocument* document, QColor colour)
      : QSyntaxHighlighter(document), colour_(colour) {}
  void setColour(QColor colour) {
    colour_ = colour;
    rehighlight();
  }

 protected:
  // The look is laid over the block's layout and never enters the characters' own formats, so
  // runsOf does not see the underline. Fragment positions count from the document's start while
  // setFormat counts from the block's: a link at 14 in a block at 10 is coloured from offset 4.
  void highlightBlock(const QString&) override {
    const QTextBlock block = currentBlock();
    QTextCharFormat look;
    look.setForeground(colour_);
    look.setFontUnderline(true);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.charFormat().isAnchor())
        setFormat(fragment.position() - block.position(), fragment.length(), look);
    }
  }

 private:
  QColor colour_;
};

// Pasted text may carry any weight; DemiBold and above count as bold, and formatOf writes them
// back as plain Bold.
bool isBold(const QTextCharFormat& format) { return format.fontWeight() >= QFont::DemiBold; }

// One fragment's characters as run text: line separators (a soft line break) become newlines,
// objects (images) and frame marks (tables) go.
std::string runText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      out += '\n';
    } else if (c == QChar::ObjectReplacementCharacter || c == QChar(0xfdd0) || c == QChar(0xfdd1)) {
    } else {
      out += c;
    }
  }
  return out.toStdString();
}

// The runs of any document, in the four styles: every other property is left behind, and a
// link to an address the editor does not link to keeps only its text.
std::vector<client::TextSpan> runsOf(const QTextDocument& document) {
  std::vector<client::TextSpan> runs;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    // Block boundaries are in no fragment, so each block but the first adds its own newline run.
    // Lines "a", "" and "b" give "a", "\n", "\n", "b", and an empty document gives no runs at all.
    if (block != document.begin()) runs.push_back(client::TextSpan{.text = "\n"});
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const QTextCharFormat format = fragment.charFormat();
      client::TextSpan run{.text = runText(fragment.text()),
                           .bold = isBold(format),
                           .italic = format.fontItalic(),
                           .strike = format.fontStrikeOut()};
      // A fragment of nothing but images or frame marks has no text left and must not leave an
      // empty run.
      if (run.text.empty()) continue;
      const QString href = format.anchorHref();
      if (format.isAnchor() && RichTextEditor::allowedLink(href)) run.link = href.toStdString();
      runs.push_back(std::move(run));
    }
  }
  return runs;
}

// Sets only the properties that are on, so a plain run gets an empty format. The link is checked
// here too, because runs from the core or from a caller have not been through runsOf.
QTextCharFormat formatOf(const client::TextSpan& run) {
  QTextCharFormat format;
  if (run.bold) format.setFontWeight(QFont::Bold);
  if (run.italic) format.setFontItalic(true);
  if (run.strike) format.setFontStrikeOut(true);
  if (run.link) {
    const QString href = QString::fromStdString(*run.link);
    if (RichTextEditor::allowedLink(href)) {
      format.setAnchor(true);
      format.setAnchorHref(href);
    }
  }
  return format;
}

void writeRuns(QTextCursor& cursor, const std::vector<client::TextSpan>& runs) {
  // insertText turns each newline into a new block, which takes over the format of the block it
  // splits. Callers that start from an empty document must therefore set the block format before
  // calling this.
  for (const auto& run : runs) cursor.insertText(QString::fromStdString(run.text), formatOf(run));
}

QTextCharFormat withoutLink(QTextCharFormat format) {
  format.setAnchor(false);
  format.clearProperty(QTextFormat::AnchorHref);
  format.clearProperty(QTextFormat::AnchorName);
  return format;
}

}  // namespace

RichTextEditor::RichTextEditor(const app::ThemeStore& theme, QWidget* parent)
    : QTextEdit(parent), theme_(theme) {
  setAcceptRichText(true);
  // Typing a list marker must not make a list: runsOf would drop the list formatting and the
  // markup would differ from what is shown.
  setAutoFormatting(QTextEdit::AutoNone);
  setUndoRedoEnabled(true);
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  document()->setDocumentMargin(0);
  // Has to be set before load() below, which puts this format on the first block.
  paragraph_.setLineHeight(kLineSpacing, QTextBlockFormat::LineDistanceHeight);
  setFontSize(14);
  // Owned by the document. The member has the base type because LinkLook is local to this source
  // file; restyle() casts it back.
  links_ = new LinkLook(document(), tokenColor(theme_, &app::ThemeTokens::accent));

  auto action = [this](const QString& title, QKeySequence keys, std::function<void()> run) {
    auto* made = new QAction(title, this);
    made->setShortcut(keys);
    // Limits the shortcut to the editor having focus, so several editors in one window do not
    // compete for the same keys.
    made->setShortcutContext(Qt::WidgetShortcut);
    connect(made, &QAction::triggered, this, std::move(run));
    addAction(made);
    return made;
  };
  bold_ = action("Bold", QKeySequence(Qt::CTRL | Qt::Key_B), [this] { toggle(Style::bold); });
  italic_ = action("Italic", QKeySequence(Qt::CTRL | Qt::Key_I), [this] { toggle(Style::italic); });
  strike_ = action("Strikethrough", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_X),
                   [this] { toggle(Style::strike); });
  link_ =
      action("Add Link…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K), [this] { addLink(); });

  // Fires for programmatic changes as well. load and replaceText raise loading_ to keep them from
  // being written back; insertSpans does not, so a paste is reported like typing.
  connect(this, &QTextEdit::textChanged, this, [this] {
    if (!loading_) writeBack();
  });
  redraw_ = theme_.onRedraw([this] { restyle(); });
  // Needs links_ to exist already, since it recolours the highlighter.
  restyle();
  load({});
}

RichTextEditor::~RichTextEditor() = default;

// Runs carry no font family or size, so the document's default font decides the size of all text,
// loaded or pasted.
void RichTextEditor::setFontSize(double points) {
  setFont(uiFont(points));
  document()->setDefaultFont(font());
}

void RichTextEditor::setMessageBody(bool isMessageBody) {
  if (isMessageBody) {
    theMessageBody() = this;
  } else if (theMessageBody() == this) {
    theMessageBody() = nullptr;
  }
}

RichTextEditor* RichTextEditor::messageBody() { return theMessageBody().data(); }

// The text holds no colours of its own, so a theme change needs only the palette and the link
// highlighter, and leaves the document and its undo history alone.
void RichTextEditor::restyle() {
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  colours.setColor(QPalette::Text, tokenColor(theme_, &app::ThemeTokens::text));
  colours.setColor(QPalette::Highlight, tokenColor(theme_, &app::ThemeTokens::accent, 0.3));
  colours.setColor(QPalette::HighlightedText, tokenColor(theme_, &app::ThemeTokens::text));
  colours.setColor(QPalette::PlaceholderText, tokenColor(theme_, &app::ThemeTokens::text3));
  setPalette(colours);
  viewport()->setPalette(colours);
  static_cast<LinkLook*>(links_)->setColour(tokenColor(theme_, &app::ThemeTokens::accent));
}

void RichTextEditor::setText(const std::string& markup) {
  // A listener of textEdited may pass the same markup straight back; returning here keeps the
  // insertion point and the undo history.
  if (markup == lastText_) return;
  // Read before load(), which moves the insertion point to the start.
  const int at = textCursor().position();
  load(markup);
  QTextCursor cursor(document());
  // characterCount() includes the final block's separator, so the last valid position is one less:
  // "abc" counts 4 and ends at 3. An old offset of 7 becomes 3.
  cursor.setPosition(std::min(at, document()->characterCount() - 1));
  setTextCursor(cursor);
}

std::vector<client::TextSpan> RichTextEditor::runsFor(const std::string& markup) const {
  if (core_) {
    try {
      return core_->bodySpans(markup);
    } catch (const std::exception& caught) {
      app::logFailure("bodySpans", caught);
      // Shown as it stands rather than lost: the markup is the body.
      return {client::TextSpan{.text = markup}};
    }
  }
  if (markup.empty()) return {};
  return {client::TextSpan{.text = markup}};
}

void RichTextEditor::load(const std::string& markup) {
  // Converted before the document is touched; runsFor catches standard exceptions from the core
  // and falls back to the raw markup.
  const std::vector<client::TextSpan> runs = runsFor(markup);
  loading_ = true;
  // Replaced outside the undo history: undoing past a draft swap would bring back another body.
  setUndoRedoEnabled(false);
  document()->clear();
  QTextCursor cursor(document());
  // clear() leaves a block without the line spacing. Setting it on this one block is enough, as
  // later blocks inherit it from writeRuns.
  cursor.setBlockFormat(paragraph_);
  cursor.setBlockCharFormat(QTextCharFormat());
  writeRuns(cursor, runs);
  setUndoRedoEnabled(true);
  QTextCursor start(document());
  setTextCursor(start);
  // Typing at the start begins plain, even when the first run is bold or a link.
  setCurrentCharFormat(QTextCharFormat());
  loading_ = false;
  // The given markup is kept as it is, not read back from the document, so loading never reports
  // an edit.
  lastText_ = markup;
  // A load ends any series of joined replacements.
  replaced_.reset();
}

void RichTextEditor::moveCursorAfterMarkup(size_t end) {
  // The markup up to that byte shows as the text up to the place: its runs' lengths count it.
  qsizetype at = 0;
  // Cursor positions count UTF-16 units while `end` counts bytes, so the text is measured as a
  // QString. Without a core, "é x" with `end` 2 is the two bytes of "é" and gives position 1.
  // `end` belongs on a character boundary, as a split character would decode to something else.
  for (const auto& run : runsFor(lastText_.substr(0, std::min(end, lastText_.size()))))
    at += QString::fromStdString(run.text).size();
  QTextCursor cursor(document());
  cursor.setPosition(static_cast<int>(std::min<qsizetype>(at, document()->characterCount() - 1)));
  setTextCursor(cursor);
}

void RichTextEditor::replaceText(const std::string& markup) {
  if (markup == lastText_) return;
  const std::vector<client::TextSpan> runs = runsFor(markup);
  loading_ = true;
  QTextCursor cursor(document());
  // Equal only when nothing has changed the markup since the last replacement. Three streamed
  // replacements A, B, C undo in one step to the text before A; typing or an undo in between
  // changes lastText_ through writeBack, and the next replacement opens a step of its own.
  if (replaced_ && *replaced_ == lastText_) {
    cursor.joinPreviousEditBlock();
  } else {
    cursor.beginEditBlock();
  }
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
  // Removing everything leaves one block, whose formats are reset so that nothing of the old
  // text's styling carries over.
  cursor.setBlockFormat(paragraph_);
  cursor.setBlockCharFormat(QTextCharFormat());
  writeRuns(cursor, runs);
  cursor.endEditBlock();
  // The insertion point ends up after the new text, unlike load(), which puts it at the start.
  setTextCursor(cursor);
  loading_ = false;
  lastText_ = markup;
  replaced_ = markup;
}

std::vector<client::TextSpan> RichTextEditor::spans() const { return runsOf(*document()); }

QTextDocumentFragment RichTextEditor::attributed(const std::vector<client::TextSpan>& spans,
                                                 const QTextBlockFormat& paragraph) {
  QTextDocument document;
  QTextCursor cursor(&document);
  cursor.setBlockFormat(paragraph);
  writeRuns(cursor, spans);
  return QTextDocumentFragment(&document);
}

void RichTextEditor::insertSpans(const std::vector<client::TextSpan>& spans) {
  QTextCursor cursor = textCursor();
  // Removing the selection and writing all runs form one undo step.
  cursor.beginEditBlock();
  cursor.removeSelectedText();
  writeRuns(cursor, spans);
  cursor.endEditBlock();
  // What is typed next after a pasted link is not part of it.
  cursor.setCharFormat(withoutLink(cursor.charFormat()));
  setTextCursor(cursor);
}

void RichTextEditor::writeBack() {
  if (!core_) return;
  std::string markup;
  try {
    markup = core_->bodyMarkdown(spans());
  } catch (const std::exception& caught) {
    app::logFailure("bodyMarkdown", caught);
    return;  // the bound body keeps its last good markup
  }
  // A change that leaves the markup the same, such as one of formatting the runs do not hold, is
  // not reported.
  if (markup == lastText_) return;
  // Stored before the signal goes out, so that a listener calling text() or setText() already
  // meets the new markup.
  lastText_ = std::move(markup);
  Q_EMIT textEdited(lastText_);
}

bool RichTextEditor::styleOn(const QTextCharFormat& format, Style style) const {
  switch (style) {
    case Style::bold:
      return isBold(format);
    case Style::italic:
      return format.fontItalic();
    case Style::strike:
      return format.fontStrikeOut();
  }
  return false;
}

// Off is written as an explicit value rather than left unset: toggle() merges the format into the
// selection, and a merge changes only the properties that are set.
void RichTextEditor::setStyle(QTextCharFormat& format, Style style, bool on) {
  switch (style) {
    case Style::bold:
      format.setFontWeight(on ? QFont::Bold : QFont::Normal);
      break;
    case Style::italic:
      format.setFontItalic(on);
      break;
    case Style::strike:
      format.setFontStrikeOut(on);
      break;
  }
}

void RichTextEditor::toggle(FormatTarget::Style style) {
  switch (style) {
    case FormatTarget::Style::bold:
      return toggle(Style::bold);
    case FormatTarget::Style::italic:
      return toggle(Style::italic);
    case FormatTarget::Style::strikethrough:
      return toggle(Style::strike);
  }
}

void RichTextEditor::toggle(Style style) {
  QTextCursor cursor = textCursor();
  if (!cursor.hasSelection()) {
    // With no selection the style goes into the typing format, which applies to the next
    // characters entered.
    QTextCharFormat typing = currentCharFormat();
    setStyle(typing, style, !styleOn(typing, style));
    setCurrentCharFormat(typing);
    return;
  }
  // On when every run of the selection has it: a partly bold selection becomes all bold.
  const int from = cursor.selectionStart();
  const int to = cursor.selectionEnd();
  // Stays true when the selection covers only line breaks, since empty blocks have no fragments.
  bool allOn = true;
  for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() < to;
       block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      // Skips fragments that merely touch the selection; both ranges exclude their end. With 3 to
      // 8 selected, a fragment 0 to 3 is ignored, a bold one 3 to 6 passes, and a plain one 6 to
      // 10 makes the whole selection bold.
      if (fragment.position() + fragment.length() <= from || fragment.position() >= to) continue;
      if (!styleOn(fragment.charFormat(), style)) allOn = false;
    }
  }
  // Holds just the one style, so merging it leaves the other styles and the links as they were.
  QTextCharFormat change;
  setStyle(change, style, !allOn);
  cursor.mergeCharFormat(change);
}

std::optional<QString> RichTextEditor::linkAddress(const QString& typed) {
  QString address = typed;
  if (!address.contains(':')) address.prepend(address.contains('@') ? "mailto:" : "https://");
  if (!allowedLink(address)) return std::nullopt;
  return address;
}

std::optional<QString> RichTextEditor::typedLinkTarget(const QString& word) {
  if (word.startsWith("http://", Qt::CaseInsensitive) ||
      word.startsWith("https://", Qt::CaseInsensitive))
    return word;
  if (word.startsWith("www.", Qt::CaseInsensitive)) {
    const QString host = word.mid(4).section('/', 0, 0);
    if (host.isEmpty() || host.startsWith('.') || host.endsWith('.')) return std::nullopt;
    return "https://" + word;
  }
  // A bare mail address: one "@" with a name before it and a dotted domain after it.
  const auto at = word.indexOf('@');
  // Zero or less covers both a missing "@" and one with no name before it.
  if (at <= 0 || word.count('@') != 1 || word.contains(':') || word.contains('/'))
    return std::nullopt;
  const QString domain = word.mid(at + 1);
  if (!domain.contains('.') || domain.startsWith('.') || domain.endsWith('.') ||
      domain.contains(".."))
    return std::nullopt;
  for (const QChar c : domain) {
    if (!c.isLetterOrNumber() && c != '-' && c != '.') return std::nullopt;
  }
  return "mailto:" + word;
}

bool RichTextEditor::allowedLink(const QString& address) {
  // Only what a reader may safely follow: a javascript:, data: or file: link in a mail is a trap
  // for whoever clicks it.
  const QUrl url(address, QUrl::TolerantMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == "http" || scheme == "https") return !url.host().isEmpty();
  if (scheme == "mailto") return !url.path().isEmpty();
  return false;
}

bool RichTextEditor::applyLink(const QString& typed) {
  QString trimmed = typed;
  auto blank = [](QChar c) { return c == ' ' || c == '\t'; };
  while (!trimmed.isEmpty() && blank(trimmed.front())) trimmed.remove(0, 1);
  while (!trimmed.isEmpty() && blank(trimmed.back())) trimmed.chop(1);
  if (trimmed.isEmpty()) return false;
  // Every refusal comes before the focus or the document is touched, so a false result leaves the
  // editor unchanged.
  const auto address = linkAddress(trimmed);
  if (!address) return false;
  setFocus();
  QTextCursor cursor = textCursor();
  QTextCharFormat link;
  link.setAnchor(true);
  link.setAnchorHref(*address);
  if (cursor.hasSelection()) {
    // Merged, so the selected text keeps its bold, italic and strikethrough.
    cursor.mergeCharFormat(link);
    return true;
  }
  QTextCharFormat format = currentCharFormat();
  format.merge(link);
  // The text shown is what was typed; a prefix added by linkAddress goes into the target only. It
  // takes the current typing styles along with the link.
  cursor.insertText(typed, format);
  // Without this, the text typed next would continue the link.
  cursor.setCharFormat(withoutLink(format));
  setTextCursor(cursor);
  return true;
}

void RichTextEditor::addLink() {
  // One dialog at a time. The QPointer clears when the closed dialog deletes itself, which lets
  // the next call open a new one.
  if (linkDialog_) return;
  const QString selected = textCursor().selectedText();
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("Add Link");
  dialog->setWindowModality(Qt::WindowModal);
  QPalette colours = dialog->palette();
  colours.setColor(QPalette::Window, tokenColor(theme_, &app::ThemeTokens::raise));
  colours.setColor(QPalette::WindowText, tokenColor(theme_, &app::ThemeTokens::text));
  colours.setColor(QPalette::Base, tokenColor(theme_, &app::ThemeTokens::bg));
  colours.setColor(QPalette::Text, tokenColor(theme_, &app::ThemeTokens::text));
  colours.setColor(QPalette::PlaceholderText, tokenColor(theme_, &app::ThemeTokens::text3));
  colours.setColor(QPalette::Button, tokenColor(theme_, &app::ThemeTokens::fill));
  colours.setColor(QPalette::ButtonText, tokenColor(theme_, &app::ThemeTokens::text));
  dialog->setPalette(colours);
  dialog->setFont(uiFont(13));
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(20, 16, 20, 14);
  column->setSpacing(10);
  auto* title = new QLabel("Add Link", dialog);
  title->setFont(uiFont(13, QFont::DemiBold));
  column->addWidget(title);
  auto* field = new QLineEdit(dialog);
  field->setObjectName("link-address");
  field->setFixedSize(300, 24);
  field->setPlaceholderText("https://");
  // A selection that already looks like a web address is offered as its own target.
  if (selected.startsWith("http")) field->setText(selected);
  column->addWidget(field);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* add = buttons->addButton("Add", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  add->setDefault(true);
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // The selection the dialog was opened on is the one linked, wherever the focus went meanwhile.
  const QTextCursor opened = textCursor();
  connect(dialog, &QDialog::accepted, this, [this, field, opened] {
    setTextCursor(opened);
    applyLink(field->text());
  });
  linkDialog_ = dialog;
  // open() returns at once instead of blocking in a nested event loop; the result arrives through
  // the accepted connection above.
  dialog->open();
  field->setFocus();
}

bool RichTextEditor::canInsertFromMimeData(const QMimeData* source) const {
  // Images alone are never taken in.
  return source->hasHtml() || source->hasText();
}

void RichTextEditor::insertFromMimeData(const QMimeData* source) {
  std::vector<client::TextSpan> runs;
  if (source->hasHtml()) {
    QTextDocument rich;
    // Parsed in a scratch document, so the foreign formatting never reaches the editor's own; only
    // the runs read from it are inserted.
    rich.setHtml(source->html());
    runs = runsOf(rich);
  }
  // Also reached when the HTML gave no runs, for example because it held only an image.
  if (runs.empty() && source->hasText()) {
    QString plain = source->text();
    // The pair goes first: replacing the lone carriage return earlier would turn one "\r\n" into
    // two line breaks.
    plain.replace("\r\n", "\n").replace('\r', '\n');
    runs = {client::TextSpan{.text = runText(plain)}};
  }
  if (runs.empty()) return;
  insertSpans(runs);
  ensureCursorVisible();
}

QAction* RichTextEditor::chordAction(const QKeyEvent& key) const {
  // The keypad flag says only where the key sits, so it is dropped before comparing. The
  // comparison reads each action's current shortcut, so the keys are defined in the constructor
  // alone.
  const QKeySequence pressed(
      QKeyCombination(key.modifiers() & ~Qt::KeypadModifier, Qt::Key(key.key())));
  for (QAction* action : {bold_, italic_, strike_, link_})
    if (action->shortcut() == pressed) return action;
  return nullptr;
}

bool RichTextEditor::event(QEvent* event) {
  // The chords are taken as keys, not shortcuts: a window whose Format menu has the same keys
  // would make each shortcut ambiguous, and an ambiguous shortcut runs nothing.
  if (event->type() == QEvent::ShortcutOverride && chordAction(*static_cast<QKeyEvent*>(event))) {
    // Accepting the override makes Qt deliver the chord as an ordinary key press, which
    // keyPressEvent then turns into the action.
    event->accept();
    return true;
  }
  return QTextEdit::event(event);
}

void RichTextEditor::keyPressEvent(QKeyEvent* event) {
  if (QAction* action = chordAction(*event)) {
    action->trigger();
    event->accept();
    return;
  }
  // Keypad Enter carries the keypad modifier and still counts as plain. With any other modifier,
  // the key goes on to QTextEdit.
  const bool lineBreak = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                         (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (lineBreak) {
    // Qt's own Return on an empty line takes the paragraph's format away instead of breaking
    // the line, and every line here has one (its spacing): the empty line would be lost.
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    // The new line gets the spacing and the typing styles but never continues a link.
    cursor.insertBlock(paragraph_, withoutLink(currentCharFormat()));
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
    event->accept();
    linkTypedAddress();
    return;
  }
  // Must run before linkTypedAddress, which expects the space or line break to be in the document
  // already.
  QTextEdit::keyPressEvent(event);
  const QString typed = event->text();
  if (typed == " " || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    linkTypedAddress();
}

void RichTextEditor::linkTypedAddress() {
  QTextCursor cursor = textCursor();
  if (cursor.hasSelection()) return;
  // The word before the space or line break just typed.
  const QTextBlock block = cursor.atBlockStart() ? cursor.block().previous() : cursor.block();
  // At the very start of the document there is no earlier line to look at.
  if (!block.isValid()) return;
  const QString line = block.text();
  int end = cursor.atBlockStart() ? static_cast<int>(line.size())
                                  : cursor.position() - block.position() - 1;
  if (end <= 0 || end > line.size()) return;
  int start = end;
  while (start > 0 && !line.at(start - 1).isSpace()) --start;
  // Punctuation around the word belongs to the sentence, not the address.
  while (start < end && QStringLiteral("([{<'\"").contains(line.at(start))) ++start;
  while (end > start && QStringLiteral(".,;:!?)]}>'\"").contains(line.at(end - 1))) --end;
  const QString word = line.mid(start, end - start);
  const auto target = typedLinkTarget(word);
  if (!target || !allowedLink(*target)) return;
  QTextCursor range(document());
  // The offsets found are relative to the block, while the cursor needs document positions.
  range.setPosition(block.position() + start);
  range.setPosition(block.position() + end, QTextCursor::KeepAnchor);
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment fragment = it.fragment();
    const int from = fragment.position() - block.position();
    // A word that overlaps an existing link in any part keeps that link and its address.
    if (from < end && from + fragment.length() > start && fragment.charFormat().isAnchor()) return;
  }
  QTextCharFormat link;
  link.setAnchor(true);
  link.setAnchorHref(*target);
  // Part of the typing's undo step, not one of its own.
  range.joinPreviousEditBlock();
  // Changes only the format of the range, so the insertion point and the characters stay where
  // they are.
  range.mergeCharFormat(link);
  range.endEditBlock();
}

void RichTextEditor::showEvent(QShowEvent* event) {
  QTextEdit::showEvent(event);
  // Only the first showing takes the focus; hiding and showing again leaves the insertion point
  // alone.
  if (shown_) return;
  shown_ = true;
  if (!focusOnAppear_) return;
  // Runs from the event loop once the showing is done, and is dropped if the editor is destroyed
  // before then.
  QTimer::singleShot(0, this, [this] {
    setFocus();
    setTextCursor(QTextCursor(document()));
    ensureCursorVisible();
  });
}

}  // namespace vorel::views
