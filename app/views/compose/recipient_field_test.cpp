// The recipient field over a fake core that proposes people by the text typed: keys choose
// suggestions in To, Cc and Bcc, clicks take a row or forget an address, pasted lists split
// where the real core's parser splits them, and screenshots show the list open.
#include "app/views/compose/recipient_field.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTextEdit>
#include <QVBoxLayout>

#include <set>

#include "app/state/compose/compose_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/theme/theme_store.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using People = std::vector<client::PersonInfo>;

const People kPeople = {{"Anna Berg", "anna@berg.org"}, {"Andrew Kim", "andrew@kim.net"},
                        {"", "andy@shop.example"},      {"Doe, Jane", "jane@x.org"},
                        {"Bob Stone", "bob@y.org"},     {"Carl Ray", "carl@z.org"}};

std::string folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class PeopleCore : public app::testing::QuietCore {
 public:
  struct Call {
    std::string typed;
    std::optional<int64_t> account;
    std::string recipients;
  };
  People suggestAddresses(std::string typed, std::optional<int64_t> account,
                          std::string recipients) override {
    calls.push_back({typed, account, recipients});
    if (failing) throw client::CoreError(client::CoreError::Failed{"database: locked"});
    // As the core does: the typed text begins a word of the name or the address.
    People out;
    for (const auto& p : people) {
      const std::string text = " " + folded(p.name + " " + p.address);
      bool match = false;
      for (std::size_t i = 1; i < text.size() && !match; ++i)
        match = !std::isalnum(static_cast<unsigned char>(text[i - 1])) &&
                text.compare(i, typed.size(), folded(typed)) == 0;
      if (match && out.size() < 6) out.push_back(p);
    }
    return out;
  }
  void forgetAddress(std::string address) override {
    forgotten.push_back(address);
    std::erase_if(people, [&](const auto& p) { return p.address == address; });
  }
  People people = kPeople;
  std::vector<Call> calls;
  std::vector<std::string> forgotten;
  bool failing = false;
};

// A compose form as the compose view lays it out: To, Cc and Bcc rows, a subject and a body.
class RecipientFields : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    core = &start(std::make_shared<PeopleCore>());
    client::ComposeData draft;
    draft.accountId = 2;
    draft.cc = "boss@work.org";
    model().composer().setCompose(draft);
    build(app::ThemeMode::light);
  }
  void TearDown() override {
    host.reset();
    theme.reset();
  }

  void build(app::ThemeMode mode) {
    host.reset();
    theme = std::make_unique<app::ThemeStore>(defaults, mode);
    host = std::make_unique<QWidget>();
    host->setObjectName("host");
    host->setStyleSheet(
        QString("#host { background: %1; } QLabel { color: %2; } QLineEdit, QTextEdit { "
                "background: transparent; border: none; color: %3; }")
            .arg(tokenColor(*theme, &app::ThemeTokens::reader).name(),
                 tokenColor(*theme, &app::ThemeTokens::text3).name(),
                 tokenColor(*theme, &app::ThemeTokens::text).name()));
    auto* column = new QVBoxLayout(host.get());
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(0);
    const char* labels[] = {"To", "Cc", "Bcc"};
    for (int i = 0; i < 3; ++i) {
      auto* row = new QHBoxLayout;
      auto* label = new QLabel(labels[i]);
      label->setFont(uiFont(13));
      label->setFixedWidth(44);
      fields[i] = new RecipientField(model(), *theme);
      fields[i]->setSlot(static_cast<RecipientField::Slot>(i));
      fields[i]->setFixedHeight(30);
      row->addWidget(label);
      row->addWidget(fields[i]);
      column->addLayout(row);
      QObject::connect(fields[i], &RecipientField::changed,
                       [this, i](const QString& text) { edits[i].push_back(text.toStdString()); });
    }
    auto* rule = new QFrame;
    rule->setFixedHeight(1);
    rule->setStyleSheet(
        QString("background: %1;").arg(tokenColor(*theme, &app::ThemeTokens::line).name()));
    column->addWidget(rule);
    subject = new QLineEdit("Plans for the offsite");
    subject->setFixedHeight(34);
    subject->setFrame(false);
    subject->setFont(uiFont(13));
    column->addWidget(subject);
    auto* body = new QTextEdit;
    body->setPlainText("Hi all,\n\nHere is what I have so far for the week in Lisbon.");
    body->setFrameShape(QFrame::NoFrame);
    column->addWidget(body, 1);
    host->resize(640, 360);
    host->show();
    QApplication::setActiveWindow(host.get());
    fields[0]->edit()->setFocus();
    QApplication::processEvents();
  }

  // A key as the desktop delivers it, to the focused widget; whether something took it (a key
  // nobody takes goes up to the window and comes back ignored).
  bool press(int key, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    EXPECT_NE(target, nullptr);
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &up);
    QApplication::processEvents();
    return down.isAccepted();
  }
  void type(const std::string& text) {
    for (char c : text) press(0, QString(QChar(c)));
  }
  std::vector<std::string> shown(const RecipientField& field) {
    std::vector<std::string> out;
    if (!field.listVisible()) return out;
    for (const auto& p : field.suggestions()) out.push_back(p.address);
    return out;
  }
  void click(RecipientField& field, QPointF at) {
    auto* list = field.list();
    QMouseEvent move(QEvent::MouseMove, at, list->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(list, &move);
    QMouseEvent down(QEvent::MouseButtonPress, at, list->mapToGlobal(at), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list, &down);
    QApplication::processEvents();
  }

  PeopleCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<QWidget> host;
  RecipientField* fields[3] = {};
  QLineEdit* subject = nullptr;
  std::vector<std::string> edits[3];
};

TEST_F(RecipientFields, KeysChooseSuggestionsInToCcAndBcc) {
  auto& to = *fields[0];
  type("an");
  // Every keystroke asks the core, with the draft's account and all three fields.
  ASSERT_EQ(core->calls.size(), 2u);
  EXPECT_EQ(core->calls[0].typed, "a");
  EXPECT_EQ(core->calls[1].typed, "an");
  EXPECT_EQ(core->calls[1].account, std::optional<int64_t>(2));
  EXPECT_EQ(core->calls[1].recipients, "an, boss@work.org, ");
  EXPECT_EQ(shown(to),
            (std::vector<std::string>{"anna@berg.org", "andrew@kim.net", "andy@shop.example"}));
  ASSERT_NE(to.list(), nullptr);
  EXPECT_TRUE(to.list()->isVisible());

  // Down from the third row wraps to the first; Up from the first to the third.
  EXPECT_TRUE(press(Qt::Key_Down));
  EXPECT_TRUE(press(Qt::Key_Down));
  EXPECT_EQ(to.selected(), 2);
  EXPECT_TRUE(press(Qt::Key_Down));
  EXPECT_EQ(to.selected(), 0);
  EXPECT_TRUE(press(Qt::Key_Up));
  EXPECT_EQ(to.selected(), 2);
  EXPECT_TRUE(press(Qt::Key_Up));

  // Return takes the selected row and stays in the field.
  EXPECT_TRUE(press(Qt::Key_Return, "\r"));
  EXPECT_EQ(to.text().toStdString(), "Andrew Kim <andrew@kim.net>, ");
  EXPECT_EQ(edits[0].back(), "Andrew Kim <andrew@kim.net>, ");
  EXPECT_FALSE(to.listVisible());
  EXPECT_FALSE(to.list()->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), to.edit());
  // With no list, the arrows and Return are the text field's.
  EXPECT_FALSE(to.move(1));
  EXPECT_FALSE(to.take());

  // Tab in Cc takes the suggestion and keeps the focus; with the list gone Tab moves on.
  press(Qt::Key_Tab, "\t");
  ASSERT_EQ(QApplication::focusWidget(), fields[1]->edit());
  fields[1]->setText("boss@work.org, ");
  type("bo");
  EXPECT_EQ(shown(*fields[1]), std::vector<std::string>{"bob@y.org"});
  EXPECT_TRUE(press(Qt::Key_Tab, "\t"));
  EXPECT_EQ(fields[1]->text().toStdString(), "boss@work.org, Bob Stone <bob@y.org>, ");
  EXPECT_EQ(QApplication::focusWidget(), fields[1]->edit());
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(QApplication::focusWidget(), fields[2]->edit());

  // Bcc: a name with a comma is written in quotes.
  type("jane");
  EXPECT_TRUE(press(Qt::Key_Return, "\r"));
  EXPECT_EQ(fields[2]->text().toStdString(), "\"Doe, Jane\" <jane@x.org>, ");
}

TEST_F(RecipientFields, EscapeHidesTheListUntilTheTextChanges) {
  auto& to = *fields[0];
  type("an");
  ASSERT_TRUE(to.listVisible());
  to.move(1);
  EXPECT_TRUE(press(Qt::Key_Escape));
  EXPECT_FALSE(to.listVisible());
  EXPECT_FALSE(to.list()->isVisible());
  EXPECT_EQ(to.suggestions().size(), 3u);  // kept, only hidden
  // A second Escape goes on to the host; Return with the list hidden is the field's own.
  EXPECT_FALSE(press(Qt::Key_Escape));
  EXPECT_FALSE(to.take());

  // Leaving and coming back keeps it hidden; typing brings it back at the first row.
  fields[1]->edit()->setFocus();
  QApplication::processEvents();
  to.edit()->setFocus();
  QApplication::processEvents();
  EXPECT_FALSE(to.listVisible());
  type("d");
  EXPECT_TRUE(to.listVisible());
  EXPECT_EQ(to.selected(), 0);
  EXPECT_EQ(shown(to), (std::vector<std::string>{"andrew@kim.net", "andy@shop.example"}));

  // Losing the focus empties the list; getting it back fetches it again.
  fields[2]->edit()->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(to.suggestions().empty());
  EXPECT_FALSE(to.list()->isVisible());
  to.edit()->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(shown(to), (std::vector<std::string>{"andrew@kim.net", "andy@shop.example"}));
}

TEST_F(RecipientFields, NoListForEmptyEntriesOrAFailingCore) {
  auto& to = *fields[0];
  for (const char* text : {"", "anna@berg.org,", "anna@berg.org, ", "a@b.org ;  "}) {
    SCOPED_TRACE(text);
    to.setText(text);
    EXPECT_FALSE(to.listVisible());
  }
  const auto asked = core->calls.size();
  to.setText("anna@berg.org, a");
  EXPECT_EQ(core->calls.size(), asked + 1);
  EXPECT_TRUE(to.listVisible());
  core->failing = true;
  type("n");
  EXPECT_FALSE(to.listVisible());
  EXPECT_FALSE(to.list()->isVisible());
  EXPECT_EQ(model().toast.get(), std::nullopt);
}

TEST_F(RecipientFields, ClicksTakeARowAndTheCrossForgetsItsAddress) {
  auto& to = *fields[0];
  type("an");
  auto* list = to.list();
  ASSERT_NE(list, nullptr);
  // The × shows on the selected row and on the hovered one.
  const QPointF third = list->rowRect(2).center();
  QMouseEvent hover(QEvent::MouseMove, third, list->mapToGlobal(third), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(list, &hover);
  EXPECT_EQ(list->hovered(), 2);
  EXPECT_EQ(to.selected(), 0);  // hovering does not select

  to.move(1);
  click(to, list->forgetRect(1).center());
  EXPECT_EQ(core->forgotten, std::vector<std::string>{"andrew@kim.net"});
  EXPECT_EQ(shown(to), (std::vector<std::string>{"anna@berg.org", "andy@shop.example"}));
  EXPECT_EQ(to.selected(), 0);
  EXPECT_EQ(to.text().toStdString(), "an");

  // A click on a row that is not the selected one takes that row.
  click(to, list->rowRect(1).center() - QPointF(100, 0));
  EXPECT_EQ(to.text().toStdString(), "andy@shop.example, ");
  EXPECT_EQ(QApplication::focusWidget(), to.edit());
}

TEST_F(RecipientFields, AcceptingRewritesEarlierEntriesTrimmed) {
  struct Case {
    const char* text;
    client::PersonInfo person;
    const char* expected;
  };
  const Case cases[] = {
      {" a@x.org ,, b@y.org ,  an",
       {"Anna Berg", "anna@berg.org"},
       "a@x.org, b@y.org, Anna Berg <anna@berg.org>, "},
      {"an", {"", "andy@shop.example"}, "andy@shop.example, "},
      {"\"Doe, Jane\" <jane@x.org>, bob@y.org (old, home), ca",
       {"Carl Ray", "carl@z.org"},
       "\"Doe, Jane\" <jane@x.org>, bob@y.org (old, home), Carl Ray <carl@z.org>, "},
      {"x",
       {"Ray, Carl (Ops) [HQ]: \"C\\R\"", "carl@z.org"},
       "\"Ray, Carl (Ops) [HQ]: \\\"C\\\\R\\\"\" <carl@z.org>, "},
      {"x", {"ann@home", "ann@home.org"}, "\"ann@home\" <ann@home.org>, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recipients::accepted(c.text, c.person), c.expected);
  }
}

TEST_F(RecipientFields, PastedListsKeepTheirEntries) {
  struct Case {
    const char* clipboard;
    const char* text;
    const char* typed;
  };
  const Case cases[] = {
      // A column copied from a spreadsheet, a quoted name broken over two lines.
      {"\"Doe,\nJane\" <jane@x.org>\r\nbob@y.org,\n\nca",
       "\"Doe, Jane\" <jane@x.org>, bob@y.org, ca", "ca"},
      // Another mail program's list, separated by semicolons.
      {"Jane Doe <jane@x.org>; bob@y.org;ca", "Jane Doe <jane@x.org>, bob@y.org, ca", "ca"},
      // A group keeps its closing semicolon.
      {"Team: jane@x.org, bob@y.org;, ca", "Team: jane@x.org, bob@y.org;, ca", "ca"},
  };
  auto& to = *fields[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard);
    to.setText("");
    QGuiApplication::clipboard()->setText(c.clipboard);
    EXPECT_TRUE(press(Qt::Key_V, "v", Qt::ControlModifier));
    EXPECT_EQ(to.text().toStdString(), c.text);
    EXPECT_EQ(edits[0].back(), c.text);
    EXPECT_EQ(core->calls.back().typed, c.typed);
  }
  EXPECT_EQ(shown(to), std::vector<std::string>{"carl@z.org"});
  EXPECT_TRUE(press(Qt::Key_Return, "\r"));
  EXPECT_EQ(to.text().toStdString(), "Team: jane@x.org, bob@y.org;, Carl Ray <carl@z.org>, ");
}

// The addresses of a pasted list, the field's entries and what the real core reads from the
// field's text agree: with every candidate in the core's address book, the core leaves out
// exactly the addresses already among the recipients.
TEST(RecipientSplit, PastedListsSplitAsTheCoreParsesThem) {
  vorel::testing::TempDir home;
  class Quiet : public client::CoreListener {
   public:
    void onEvent(client::CoreEvent) override {}
  };
  auto core = client::Core::open((home / "data").string(), std::make_shared<Quiet>());
  const std::vector<std::string> candidates = {"jane@x.org", "bob@y.org", "carl@z.org", "dan@w.org",
                                               "eve@v.org"};
  People book;
  for (const auto& a : candidates) book.push_back({"", a});
  core->setAddressBook(book);
  auto parsed = [&](const std::string& text) {
    std::set<std::string> out;
    for (const auto& a : candidates) {
      if (core->suggestAddresses(a, std::nullopt, text).empty()) out.insert(a);
    }
    return out;
  };
  // The address of one entry: in angle brackets, else the entry less any comment.
  auto entryAddresses = [](const std::string& text) {
    std::set<std::string> out;
    for (auto entry : recipients::entries(text)) {
      if (auto open = entry.rfind('<'); open != std::string::npos)
        entry = entry.substr(open + 1, entry.find('>', open) - open - 1);
      if (auto close = entry.rfind(')'); close != std::string::npos)
        entry = entry.substr(close + 1);
      if (auto colon = entry.rfind(':'); colon != std::string::npos)
        entry = entry.substr(colon + 1);
      entry.erase(0, entry.find_first_not_of(" \t"));
      entry.erase(entry.find_last_not_of(" \t;") + 1);
      if (!entry.empty()) out.insert(entry);
    }
    return out;
  };

  using Set = std::set<std::string>;
  const std::pair<const char*, Set> cases[] = {
      {"\"Doe, Jane\" <jane@x.org>, bob@y.org; carl@z.org",
       {"jane@x.org", "bob@y.org", "carl@z.org"}},
      {"Jane Doe <jane@x.org>;bob@y.org", {"jane@x.org", "bob@y.org"}},
      {"\"Smith; Bob\" <bob@y.org>, (work, old) carl@z.org", {"bob@y.org", "carl@z.org"}},
      {"\"a \\\" b, c\" <dan@w.org>,\neve@v.org", {"dan@w.org", "eve@v.org"}},
      {"jane@x.org,,, ;bob@y.org", {"jane@x.org", "bob@y.org"}},
      {"Team: jane@x.org, bob@y.org;, eve@v.org", {"jane@x.org", "bob@y.org", "eve@v.org"}},
      {"\"Doe, Jane\" <jane@x.org>, bob@y.org, Carl Ray <carl@z.org>, ",
       {"jane@x.org", "bob@y.org", "carl@z.org"}},
  };
  for (const auto& [clipboard, addresses] : cases) {
    SCOPED_TRACE(clipboard);
    const std::string text = recipients::pasted(clipboard);
    EXPECT_EQ(entryAddresses(text), addresses) << text;
    EXPECT_EQ(parsed(text), addresses) << text;
  }
}

TEST_F(RecipientFields, ScreenshotsWithSuggestionsOpen) {
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    build(mode);
    fields[0]->setText("Bob Stone <bob@y.org>, ");
    fields[0]->edit()->setFocus();
    QApplication::processEvents();
    type("an");
    press(Qt::Key_Down);
    auto* list = fields[0]->list();
    ASSERT_NE(list, nullptr);
    const QPointF third = list->rowRect(2).center();
    QMouseEvent hover(QEvent::MouseMove, third, list->mapToGlobal(third), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list, &hover);
    QApplication::processEvents();
    EXPECT_TRUE(
        testing::writeScreenshot(*host, QString("recipients-suggestions-%1").arg(app::text(mode))));
  }
}

}  // namespace
}  // namespace vorel::views
