// The rich text editor of message bodies, signatures and snippets. Its document holds text in
// four styles only (bold, italic, strikethrough, links to web and mail addresses): whatever comes
// in, by paste, drop or a load, is reduced to them. The body itself is the core's markup, which
// the editor never reads or writes: the core turns it into runs to show, and the runs read back
// after every edit into markup again.
#pragma once

#include <QAction>
#include <QDialog>
#include <QPointer>
#include <QTextBlockFormat>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/theme/theme_store.h"
#include "app/views/shell/menus.h"
#include "bridge-client/core.h"
#include "platform/observe/observe.h"

class QSyntaxHighlighter;

namespace vorel::views {

// The Format menu acts on it while it has the focus.
class RichTextEditor : public QTextEdit, public FormatTarget {
  Q_OBJECT

 public:
  // The three styles that toggle.
  enum class Style { bold, italic, strike };

  explicit RichTextEditor(const app::ThemeStore& theme, QWidget* parent = nullptr);
  ~RichTextEditor() override;

  // The core that converts between markup and runs. Without one, the markup calls do nothing.
  void setCore(client::CoreApi* core) { core_ = core; }
  // The base font's size in points: 14 for a message body, 13 for signatures and snippets.
  void setFontSize(double points);
  // The open compose view's body: the one editor that messageBody() gives, for snippets.
  void setMessageBody(bool isMessageBody);
  static RichTextEditor* messageBody();
  // Take the keyboard focus with the insertion point at the very start when first shown.
  void setFocusOnAppear(bool focus) { focusOnAppear_ = focus; }

  // The body as the core's markup: what the editor shows, as last loaded or written back.
  const std::string& text() const { return lastText_; }
  // Shows `markup` unless the editor already shows it. The insertion point keeps its offset,
  // or goes to the end when the new text is shorter. Hides QTextEdit::setText, which would
  // import HTML in any format.
  void setText(const std::string& markup);
  // Shows `markup`, whatever the editor showed; the undo history starts afresh.
  void load(const std::string& markup);
  // Puts the insertion point where byte `end` of the markup shown falls in the text: after the
  // text put in up to there.
  void moveCursorAfterMarkup(size_t end);
  // Shows `markup` in place of the whole text as one step of the undo history, so that Ctrl+Z
  // brings back what was there. Replacements with no edit between them (an answer streaming in)
  // join that one step.
  void replaceText(const std::string& markup);

  // The runs of the whole document, in order, each line break a plain run of one newline.
  std::vector<client::TextSpan> spans() const;
  // Runs as document text: each run in its styles on `paragraph`. A link whose address is not
  // one the editor allows stays plain text.
  static QTextDocumentFragment attributed(const std::vector<client::TextSpan>& spans,
                                          const QTextBlockFormat& paragraph);
  // The paragraph format every line of this editor has (its line spacing).
  const QTextBlockFormat& paragraph() const { return paragraph_; }
  // Puts runs in place of the selection as one undoable edit, written back like typing.
  void insertSpans(const std::vector<client::TextSpan>& spans);

  // Turns a style on or off for the selection (on unless all of it has it), or for the text
  // typed next when nothing is selected.
  void toggle(Style style);
  void toggle(FormatTarget::Style style) override;
  // Asks for an address and links the selection, or inserts the typed text as a link. The
  // dialog is window-modal and returns at once; linkDialog() is it while it is open.
  void addLink() override;
  QDialog* linkDialog() const { return linkDialog_; }
  // What "Add" does with the typed text; false when nothing was linked.
  bool applyLink(const QString& typed);

  // The address a typed or pasted link target stands for, when the editor links to it: web
  // and mail addresses only. A text without ":" gets "mailto:" when it has an "@", else
  // "https://".
  static std::optional<QString> linkAddress(const QString& typed);
  static bool allowedLink(const QString& address);
  // The address a word typed in the text links to: a web address as typed, "www." words over
  // https:, and bare mail addresses over mailto:; none for any other word.
  static std::optional<QString> typedLinkTarget(const QString& word);

  // Bold Ctrl+B, Italic Ctrl+I, Strikethrough Ctrl+Shift+X, Add Link Ctrl+Shift+K: active while
  // this editor has the focus, ahead of a window's menu with the same keys; a menu or toolbar
  // may show them too.
  QAction* boldAction() const { return bold_; }
  QAction* italicAction() const { return italic_; }
  QAction* strikeAction() const { return strike_; }
  QAction* linkAction() const { return link_; }

 Q_SIGNALS:
  // An edit in the editor changed the markup; text() is `markup` now.
  void textEdited(const std::string& markup);

 protected:
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Rich text from outside comes in through the clean paths only (load, insertSpans, paste).
  using QTextEdit::append;
  using QTextEdit::insertHtml;
  using QTextEdit::setHtml;
  using QTextEdit::setMarkdown;

  void writeBack();
  // The runs `markup` shows, as the core reads it (the markup as one run without a core).
  std::vector<client::TextSpan> runsFor(const std::string& markup) const;
  // The style or link action whose chord `key` is, or none.
  QAction* chordAction(const QKeyEvent& key) const;
  // A web address just typed, ended by a space or a new line, becomes a link.
  void linkTypedAddress();
  void restyle();
  bool styleOn(const QTextCharFormat& format, Style style) const;
  static void setStyle(QTextCharFormat& format, Style style, bool on);

  const app::ThemeStore& theme_;
  client::CoreApi* core_ = nullptr;
  std::string lastText_;
  // The markup replaceText last showed; an edit since makes the next replacement a step of its
  // own.
  std::optional<std::string> replaced_;
  QTextBlockFormat paragraph_;
  bool loading_ = false;
  bool focusOnAppear_ = false;
  bool shown_ = false;
  QSyntaxHighlighter* links_ = nullptr;
  QPointer<QDialog> linkDialog_;
  QAction* bold_ = nullptr;
  QAction* italic_ = nullptr;
  QAction* strike_ = nullptr;
  QAction* link_ = nullptr;
  platform::Signal::Connection redraw_;
};

}  // namespace vorel::views
