// A reply written in the compose view and sent through the core to a real Dovecot and SMTP
// sink, on the core's virtual clock: it leaves once the undo window has passed, with the typed
// text, the quote, the signature and the attachment intact (read back with Python's email
// package), and one taken back within the window never leaves and comes back to be edited.
//
// The window's model talks to the core's Core object in this process (the bridge's records
// carried across by their own encoding) instead of through the shared library, so that the test
// and not the wall clock decides when the window has passed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTextEdit>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/theme/theme_store.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "bridge-client/codec.h"
#include "bridge/wire/codec.h"
#include "bridge/wire/runtime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/views/in_process_core.h"

namespace vorel::views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::eventually;
using peers::InProcessCore;
using peers::Quiet;

// Reads one sent message back with Python's email package: the headers, each attachment's name,
// type and bytes in hex, and the plain body.
constexpr const char* kReadBack = R"(import sys
from email import policy
from email.parser import BytesParser
with open(sys.argv[1], 'rb') as f:
    m = BytesParser(policy=policy.default).parse(f)
print('Subject:', m['subject'])
print('To:', m['to'])
print('In-Reply-To:', m['in-reply-to'])
for part in m.iter_attachments():
    print('Attachment:', part.get_filename(), part.get_content_type(), part.get_payload(decode=True).hex())
print('Body:')
print(m.get_body(preferencelist=('plain',)).get_content())
)";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ComposeWindowPeer : public peers::MailPeer {
 protected:
  void SetUp() override {
    startPeers({"From: Grace Hopper <grace@example.org>\r\n"
                "To: Alice <alice@example.com>\r\n"
                "Subject: Notes from the design review\r\n"
                "Date: Mon, 14 Dec 2026 16:02:00 +0000\r\n"
                "Message-ID: <review@example.org>\r\n\r\n"
                "Could you bring the numbers for the second table?\r\n"},
               "Alice Liddell\nLooking Glass Ltd");
    if (HasFatalFailure() || IsSkipped()) return;
    theme_ = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ComposeView(model(), *theme_, window_.get());
    layout->addWidget(view_);
    window_->resize(760, 620);
    window_->show();
    QApplication::setActiveWindow(window_.get());
    settle();
  }
  void TearDown() override {
    window_.reset();
    theme_.reset();
    model_.reset();
  }

  void press(int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &up);
    settle();
  }

  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  ComposeView* view_ = nullptr;
};

TEST_F(ComposeWindowPeer, AReplyWithAnAttachmentLeavesAfterTheUndoWindowAndUndoKeepsItBack) {
  const fs::path file = dir_.path() / "numbers.csv";
  const std::string table = "quarter,total\nQ3,1234\n";
  std::ofstream(file) << table;
  view_->setFileChooser([&](QWidget*) { return std::vector<std::string>{file.string()}; });

  model().composer().reply(client::ReplyMode::reply, thread_);
  settle();
  ASSERT_TRUE(model().composer().compose().get());
  ASSERT_EQ(QApplication::focusWidget(), view_->bodyEditor());
  for (QChar c : QString("Here they are.")) press(c == ' ' ? Qt::Key_Space : Qt::Key_A, c);
  press(Qt::Key_A, "A", Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(view_->chips().size(), 1u);
  const client::ComposeData written = *model().composer().compose().get();
  EXPECT_EQ(written.subject, "Re: Notes from the design review");
  EXPECT_TRUE(written.body.starts_with("Here they are.")) << written.body;

  // Sent and taken back within the window: nothing leaves, and the message is open again as it
  // was written.
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  ASSERT_FALSE(model().composer().compose().get());
  ASSERT_EQ(model().toast.get()->text, "Sending in 10 seconds");
  model().undo();
  settle();
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(model().toast.get()->text, "Sending cancelled");
  const client::ComposeData back = *model().composer().compose().get();
  EXPECT_EQ(back.to, written.to);
  EXPECT_EQ(back.subject, written.subject);
  EXPECT_EQ(back.body, written.body);
  EXPECT_EQ(back.attachments, written.attachments);
  EXPECT_EQ(view_->bodyEditor()->toPlainText().toStdString().substr(0, 14), "Here they are.");

  // Sent again: it waits out the window on the core's clock, then leaves once.
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  ASSERT_FALSE(model().composer().compose().get());
  ASSERT_TRUE(eventually([&] { return clock_->next_due() == 10s; }));
  EXPECT_TRUE(delivered().empty());
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] { return !sent().empty(); }));
  EXPECT_EQ(sent(), std::vector<std::string>{"Re: Notes from the design review"});
  const auto mail = delivered();
  ASSERT_EQ(mail.size(), 1u);

  const fs::path script = dir_.path() / "read_back.py";
  std::ofstream(script) << kReadBack;
  const std::string read = run("python3 " + script.string() + " " + mail[0].string() + " 2>&1");
  EXPECT_NE(read.find("Subject: Re: Notes from the design review\n"), std::string::npos) << read;
  EXPECT_NE(read.find("To: Grace Hopper <grace@example.org>\n"), std::string::npos) << read;
  EXPECT_NE(read.find("In-Reply-To: <review@example.org>\n"), std::string::npos) << read;
  EXPECT_NE(read.find("Attachment: numbers.csv text/csv " + hex(table) + "\n"), std::string::npos)
      << read;
  const size_t body = read.find("Body:\n");
  ASSERT_NE(body, std::string::npos) << read;
  const std::string text = read.substr(body);
  const size_t typed = text.find("Here they are.");
  const size_t signature = text.find("Alice Liddell\nLooking Glass Ltd");
  const size_t quote = text.find("> Could you bring the numbers for the second table?");
  EXPECT_NE(typed, std::string::npos) << text;
  EXPECT_NE(signature, std::string::npos) << text;
  EXPECT_NE(quote, std::string::npos) << text;
  EXPECT_LT(typed, signature) << text;
  EXPECT_LT(signature, quote) << text;
}

}  // namespace
}  // namespace vorel::views
