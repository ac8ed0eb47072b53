#include "app/views/compose/rich_text_editor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QVBoxLayout>
#include <memory>
#include <set>

#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"
#include "bridge-client/core_stub.h"
#include "core/content/rich/rich.h"
#include "platform/defaults/defaults.h"

namespace vorel::views {
namespace {

using Span = client::TextSpan;

// The two conversions as the core makes them, with its own markup module.
class RichCore : public client::CoreStub {
 public:
  std::vector<Span> bodySpans(std::string body) override {
    std::vector<Span> out;
    for (auto& run : rich::spans(body).copies())
      out.push_back(Span{run.text, run.bold, run.italic, run.strike, run.link});
    return out;
  }
  std::string bodyMarkdown(std::vector<Span> spans) override {
    std::vector<rich::Span> runs;
    for (auto& span : spans)
      runs.push_back(rich::Span{span.text, span.bold, span.italic, span.strike, span.link});
    return rich::markdown(runs);
  }
};

class RichTextEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme = std::make_unique<app::ThemeStore>(defaults);
    window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(28, 16, 28, 16);
    editor = new RichTextEditor(*theme, window.get());
    editor->setCore(&core);
    column->addWidget(editor);
    QObject::connect(editor, &RichTextEditor::textEdited,
                     [this](const std::string& markup) { edits.push_back(markup); });
    window->resize(560, 340);
    window->show();
    window->activateWindow();
    editor->setFocus();
    QApplication::processEvents();
  }

  // What the core would store for what the editor shows now.
  std::string saved() { return core.bodyMarkdown(editor->spans()); }
  std::string lastEdit() const { return edits.empty() ? std::string("(none)") : edits.back(); }

  void type(const QString& text) { QTest::keyClicks(editor, text); }
  void chord(Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
    QTest::keyClick(editor, key, mods);
  }
  void select(int from, int to) {
    QTextCursor cursor(editor->document());
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    editor->setTextCursor(cursor);
  }
  void toEnd() { editor->moveCursor(QTextCursor::End); }

  // Every property left in the document: character formats may hold only the four styles,
  // blocks only the line spacing, and there are no tables, lists, frames or images.
  void expectOnlyTheFourStyles() {
    static const std::set<int> charProperties = {QTextFormat::FontWeight, QTextFormat::FontItalic,
                                                 QTextFormat::FontStrikeOut, QTextFormat::IsAnchor,
                                                 QTextFormat::AnchorHref};
    static const std::set<int> blockProperties = {QTextFormat::LineHeight,
                                                  QTextFormat::LineHeightType};
    QTextDocument* document = editor->document();
    EXPECT_TRUE(document->rootFrame()->childFrames().isEmpty());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
      EXPECT_EQ(block.textList(), nullptr) << block.text().toStdString();
      for (int key : block.blockFormat().properties().keys())
        EXPECT_TRUE(blockProperties.contains(key)) << "block property " << std::hex << key;
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        EXPECT_FALSE(fragment.text().contains(QChar::ObjectReplacementCharacter));
        for (int key : fragment.charFormat().properties().keys())
          EXPECT_TRUE(charProperties.contains(key))
              << "property " << std::hex << key << " on " << fragment.text().toStdString();
      }
    }
  }

  platform::MemoryDefaults defaults;
  std::unique_ptr<app::ThemeStore> theme;
  RichCore core;
  std::unique_ptr<QWidget> window;
  RichTextEditor* editor = nullptr;
  std::vector<std::string> edits;
};

TEST_F(RichTextEditorTest, CtrlBCtrlIStrikeAndALinkSurviveSaveAndReloadByteForByte) {
  type("Dear ");
  chord(Qt::Key_B);
  type("Ada");
  chord(Qt::Key_B);
  type(", see ");
  chord(Qt::Key_I);
  type("the notes");
  chord(Qt::Key_I);
  type(" at ");
  chord(Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  QDialog* dialog = editor->linkDialog();
  ASSERT_NE(dialog, nullptr);
  auto* field = dialog->findChild<QLineEdit*>("link-address");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), "https://");
  field->setText(R"(example.com/q?a=1&b="two"&c='3')");
  QTest::keyClick(field, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(editor->linkDialog(), nullptr);
  window->activateWindow();
  QApplication::processEvents();
  type(". ");
  // Strikethrough on a selection made after the fact.
  type("old");
  toEnd();
  select(editor->document()->characterCount() - 4, editor->document()->characterCount() - 1);
  chord(Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier);

  const std::string expected =
      R"(Dear **Ada**, see *the notes* at [example.com/q?a=1&b="two"&c='3'](https://example.com/q?a=1&b="two"&c='3'). ~~old~~)";
  EXPECT_EQ(lastEdit(), expected);
  EXPECT_EQ(editor->text(), expected);

  RichTextEditor reloaded(*theme);
  reloaded.setCore(&core);
  reloaded.load(expected);
  EXPECT_EQ(core.bodyMarkdown(reloaded.spans()), expected);
  EXPECT_EQ(core.bodySpans(core.bodyMarkdown(reloaded.spans())), core.bodySpans(expected));
}

TEST_F(RichTextEditorTest, DocumentsSurviveLoadEditAndSaveByteForByte) {
  auto run = [](std::string text, bool b = false, bool i = false, bool s = false,
                std::optional<std::string> link = std::nullopt) {
    return Span{std::move(text), b, i, s, std::move(link)};
  };
  const struct {
    const char* name;
    std::vector<Span> runs;
  } documents[] = {
      {"bold italic inside bold",
       {run("Bold ", true), run("bold italic", true, true), run(" plain")}},
      {"bold inside strikethrough",
       {run("struck and ", false, false, true), run("bold", true, false, true)}},
      {"all three inside strikethrough",
       {run("x", false, false, true), run("y", true, true, true), run("z", false, false, true)}},
      {"styles across lines",
       {run("first line bold\nsecond line bold", true), run("\n"),
        run("italic\nover two", false, true), run("\nplain"),
        run("\nlinked\nlines", false, false, false, "https://example.com/")}},
      {"links with & and quotes",
       {run("the report", false, false, false, R"(https://example.com/r?id=7&name="Q3"&x='y')"),
        run(" and "),
        run("mail me", true, false, false, R"(mailto:ada@example.org?subject=Hi&body="yes")")}},
      {"emoji and combining characters",
       {run("Café 👩‍👩‍👧 ", true), run("e\u0301\u0302 n\u0303", false, true),
        run(" 🇫🇷 ok")}},
      {"empty lines", {run("\n\nafter two empty lines\n\n\n"), run("bold", true), run("\n\n")}},
      {"markup characters as text",
       {run(R"(2 * 3 = 6, a_b [x](y) ~z~ \ )", true), run(R"(**not bold** _a_)")}},
      {"empty", {}},
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.name);
    const std::string markup = core.bodyMarkdown(document.runs);
    editor->load(markup);
    EXPECT_EQ(editor->text(), markup);
    EXPECT_EQ(saved(), markup);
    // An edit that changes nothing in the end writes back the same markup.
    edits.clear();
    toEnd();
    type("x");
    EXPECT_NE(lastEdit(), markup);
    chord(Qt::Key_Backspace, Qt::NoModifier);
    EXPECT_EQ(lastEdit(), markup);
    expectOnlyTheFourStyles();
  }
}

TEST_F(RichTextEditorTest, ToggledStylesFollowTheSelection) {
  editor->load("one **two** three");
  edits.clear();
  // Partly bold becomes all bold; then all of it plain.
  select(0, 7);
  chord(Qt::Key_B);
  EXPECT_EQ(lastEdit(), "**one two** three");
  chord(Qt::Key_B);
  EXPECT_EQ(lastEdit(), "one two three");
  // Bold and italic on one run.
  select(4, 7);
  chord(Qt::Key_B);
  chord(Qt::Key_I);
  EXPECT_EQ(lastEdit(), "one ***two*** three");
  const auto runs = editor->spans();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[1].bold && runs[1].italic);
  // Without a selection only what is typed next changes, and nothing is written until then.
  edits.clear();
  toEnd();
  chord(Qt::Key_B);
  EXPECT_TRUE(edits.empty());
  type(" four");
  EXPECT_EQ(lastEdit(), "one ***two*** three **four**");
  // One undo takes back the typing, not the load before it.
  editor->undo();
  EXPECT_EQ(lastEdit(), "one ***two*** three");
}

TEST_F(RichTextEditorTest, PasteDropAndInputMethodKeepOnlyTheFourStylesAndTheText) {
  const QString html = QString::fromUtf8(
      R"h(<html><head><style>p { color: green }</style></head><body>)h"
      R"h(<h1 style="color:red;font-family:Impact">Title</h1>)h"
      R"h(<p style="text-align:center;margin:40px"><span style="font-family:'Comic Sans MS';font-size:30px;color:#f00;background:yellow">)h"
      R"h(<b>bold</b> <i>it</i> <u>under</u> <s>gone</s> <a href="https://example.com/a?b=1&amp;c=%22q%22">web</a> )h"
      R"h(<a href="javascript:alert(1)">js</a> <a href="file:///etc/passwd">file</a></span></p>)h"
      R"h(<table border="1"><tr><td bgcolor="blue">cell 1</td><td><font color="blue" size="7">cell 2</font></td></tr></table>)h"
      R"h(<ul><li>item</li></ul><img src="data:image/png;base64,iVBORw0KGgo=" width="50" height="50">)h"
      R"h(<p>end <sup>up</sup> <code>code</code></p></body></html>)h");
  const std::string expected =
      "**Title**\n**bold** *it* under ~~gone~~ [web](https://example.com/a?b=1&c=%22q%22) js "
      "file\ncell 1\ncell 2\n\nitem\nend up code";

  // Paste.
  {
    SCOPED_TRACE("paste");
    editor->load("before ");
    toEnd();
    auto* data = new QMimeData;
    data->setHtml(html);
    data->setText("Title bold it under gone web js file cell 1 cell 2 item end up code");
    QApplication::clipboard()->setMimeData(data);
    chord(Qt::Key_V);
    EXPECT_EQ(lastEdit(), "before " + expected);
    expectOnlyTheFourStyles();
    // One undo takes the whole paste back.
    editor->undo();
    EXPECT_EQ(lastEdit(), "before ");
  }
  // Drop.
  {
    SCOPED_TRACE("drop");
    editor->load("");
    QMimeData data;
    data.setHtml(html);
    const QPoint at(5, 5);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(editor->viewport(), &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(editor->viewport(), &drop);
    EXPECT_EQ(lastEdit(), expected);
    expectOnlyTheFourStyles();
  }
  // Plain text, with its line ends made one.
  {
    SCOPED_TRACE("plain text");
    editor->load("");
    auto* data = new QMimeData;
    data->setText("one\r\ntwo\rthree *not bold*");
    QApplication::clipboard()->setMimeData(data);
    chord(Qt::Key_V);
    EXPECT_EQ(lastEdit(), "one\ntwo\nthree \\*not bold\\*");
  }
  // An image alone is never taken in.
  {
    SCOPED_TRACE("image");
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    editor->load("");
    auto* copy = new QMimeData;
    copy->setImageData(image);
    QApplication::clipboard()->setMimeData(copy);
    edits.clear();
    chord(Qt::Key_V);
    EXPECT_TRUE(edits.empty());
    EXPECT_TRUE(editor->document()->isEmpty());
  }
  // An input method's composition draws in its own formats; only the committed text stays, in
  // the typing style.
  {
    SCOPED_TRACE("input method");
    editor->load("**a**");
    toEnd();
    QTextCharFormat loud;
    loud.setForeground(Qt::red);
    loud.setFontPointSize(30);
    loud.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    QInputMethodEvent compose(
        "にほん", {QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, 0, 3, loud)});
    QApplication::sendEvent(editor, &compose);
    QInputMethodEvent commit;
    commit.setCommitString("日本");
    QApplication::sendEvent(editor, &commit);
    EXPECT_EQ(lastEdit(), "**a日本**");
    expectOnlyTheFourStyles();
  }
}

TEST_F(RichTextEditorTest, LinksGoOnlyToWebAndMailAddresses) {
  const struct {
    const char* typed;
    const char* link;  // null: not linked
  } cases[] = {
      {"example.com/path", "https://example.com/path"},
      {"  ada@example.org\t", "mailto:ada@example.org"},
      {R"(https://x.org/a?b=1&c="d")", R"(https://x.org/a?b=1&c="d")"},
      {"HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"},
      {"mailto:ada@example.org", "mailto:ada@example.org"},
      {"javascript:alert(1)", nullptr},
      {"JavaScript:alert(document.cookie)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"data:text/html,<script>alert(1)</script>", nullptr},
      {"vbscript:msgbox", nullptr},
      {"https://", nullptr},
      {" \t ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    editor->load("word");
    edits.clear();
    select(0, 4);
    EXPECT_EQ(editor->applyLink(QString::fromUtf8(c.typed)), c.link != nullptr);
    if (c.link) {
      EXPECT_EQ(lastEdit(), std::string("[word](") + c.link + ")");
    } else {
      EXPECT_TRUE(edits.empty());
    }
  }
  // With nothing selected the text is put in as typed, linked; what follows is not linked.
  editor->load("see ");
  toEnd();
  ASSERT_TRUE(editor->applyLink("example.com"));
  type(" now");
  EXPECT_EQ(lastEdit(), "see [example.com](https://example.com) now");
  // A stored body with a link the editor does not make shows its text alone, and the next edit
  // writes it back without the link.
  editor->load("[click](javascript:evil) and [look](file:///etc/passwd)");
  for (const auto& span : editor->spans()) EXPECT_FALSE(span.link) << span.text;
  toEnd();
  type("!");
  EXPECT_EQ(lastEdit(), "click and look!");
  // The dialog opens filled with a selected address, and Cancel changes nothing.
  editor->load("https://example.com/x");
  edits.clear();
  select(0, 21);
  editor->addLink();
  auto* field = editor->linkDialog()->findChild<QLineEdit*>("link-address");
  EXPECT_EQ(field->text(), "https://example.com/x");
  editor->linkDialog()->reject();
  QApplication::processEvents();
  EXPECT_TRUE(edits.empty());
}

TEST_F(RichTextEditorTest, AWebAddressTypedBecomesALink) {
  type("see https://example.com/a?b=1&c=2. and ");
  EXPECT_EQ(lastEdit(), "see [https://example.com/a?b=1&c=2](https://example.com/a?b=1&c=2). and ");
  type("javascript:alert(1) example.org http://");
  QTest::keyClick(editor, Qt::Key_Return);
  type("https://x.org/");
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_EQ(lastEdit(),
            "see [https://example.com/a?b=1&c=2](https://example.com/a?b=1&c=2). and "
            "javascript:alert(1) example.org http://\n[https://x.org/](https://x.org/)\n");
}

// Typed "www." words and bare mail addresses link too, through the same check as every link;
// the punctuation around them stays text.
TEST_F(RichTextEditorTest, TypedWwwWordsAndMailAddressesBecomeLinks) {
  struct Case {
    const char* typed;
    const char* markup;
  };
  const Case cases[] = {
      {"www.example.org ", "[www.example.org](https://www.example.org) "},
      {"(www.example.org/a?b=1). ", "([www.example.org/a?b=1](https://www.example.org/a?b=1)). "},
      {"write to ada@example.org, ", "write to [ada@example.org](mailto:ada@example.org), "},
      {"<bo.li@mail.example.com> ", "<[bo.li@mail.example.com](mailto:bo.li@mail.example.com)> "},
      {"www. www.. ", "www. www.. "},
      {"ada@localhost a@b@c.org @x.org ada@x..org ", "ada@localhost a@b@c.org @x.org ada@x..org "},
  };
  for (const auto& c : cases) {
    editor->load("");
    edits.clear();
    type(c.typed);
    EXPECT_EQ(lastEdit(), c.markup) << c.typed;
  }
}

TEST_F(RichTextEditorTest, FocusOnAppearPutsTheInsertionPointAtTheStart) {
  QWidget other;
  auto* body = new RichTextEditor(*theme, &other);
  body->setCore(&core);
  body->setFocusOnAppear(true);
  body->load("Hello **there**");
  body->moveCursor(QTextCursor::End);
  other.show();
  other.activateWindow();
  QApplication::processEvents();
  EXPECT_TRUE(body->hasFocus());
  EXPECT_EQ(body->textCursor().position(), 0);
}

TEST_F(RichTextEditorTest, TextFromOutsideReloadsOnlyWhenItDiffers) {
  editor->setText("hello world");
  QTextCursor cursor(editor->document());
  cursor.setPosition(8);
  editor->setTextCursor(cursor);
  type("!");
  EXPECT_EQ(lastEdit(), "hello wo!rld");
  // The markup the editor wrote back comes round again: no reload, undo and the caret stay.
  editor->setText(lastEdit());
  EXPECT_TRUE(editor->document()->isUndoAvailable());
  EXPECT_EQ(editor->textCursor().position(), 9);
  // Other text reloads; the caret keeps its offset or goes to the end when the text is shorter.
  editor->setText("another longer body");
  EXPECT_EQ(editor->textCursor().position(), 9);
  EXPECT_FALSE(editor->document()->isUndoAvailable());
  editor->setText("*hi*");
  EXPECT_EQ(editor->textCursor().position(), 2);
  EXPECT_EQ(editor->text(), "*hi*");
}

TEST_F(RichTextEditorTest, OnlyTheComposeBodyIsTheMessageBody) {
  RichTextEditor signature(*theme);
  signature.setMessageBody(false);
  EXPECT_EQ(RichTextEditor::messageBody(), nullptr);
  {
    RichTextEditor body(*theme);
    body.setMessageBody(true);
    EXPECT_EQ(RichTextEditor::messageBody(), &body);
    signature.setMessageBody(false);
    EXPECT_EQ(RichTextEditor::messageBody(), &body);
  }
  EXPECT_EQ(RichTextEditor::messageBody(), nullptr);
}

TEST_F(RichTextEditorTest, ScreenshotsOfEveryStyle) {
  editor->load(
      "Hi Ada,\n\nThe **numbers** are in, and *most of them* look good. The old estimate is "
      "~~wrong~~ gone; the new one is ***final***.\nThe notes are on "
      "[the project page](https://example.com/notes) and you can [write to "
      "me](mailto:me@example.org)."
      "\n\n**Bold**, *italic*, ~~struck~~, [a link](https://example.com), ~~***all of "
      "them***~~.\n\nThanks,\nGrace");
  select(30, 45);
  for (const bool dark : {false, true}) {
    theme->setSystemDark(dark);
    QPalette colours = window->palette();
    colours.setColor(QPalette::Window, qcolor(theme->color(&app::ThemeTokens::reader)));
    window->setPalette(colours);
    window->setAutoFillBackground(true);
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(
        *window, dark ? "rich-text-editor-styles-dark" : "rich-text-editor-styles-light"));
    editor->addLink();
    QApplication::processEvents();
    ASSERT_NE(editor->linkDialog(), nullptr);
    EXPECT_TRUE(
        testing::writeScreenshot(*editor->linkDialog(), dark ? "rich-text-editor-link-dark"
                                                             : "rich-text-editor-link-light"));
    editor->linkDialog()->reject();
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace vorel::views
