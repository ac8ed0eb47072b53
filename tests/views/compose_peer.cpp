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

#include "app/state/testing/app_fixture.h"
#include "app/state/theme/theme_store.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "bridge-client/codec.h"
#include "bridge/codec.h"
#include "bridge/compose_test_access.h"
#include "bridge/runtime.h"
#include "core/secrets/secrets.h"
#include "core/store/accounts.h"
#include "tests/support/context.h"
#include "tests/support/dovecot.h"
#include "tests/support/peers.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A record of one half as the other half's record, through the encoding both share.
template <class To, class From>
To toClient(const From& value) {
  bridge::Writer w;
  bridge::write(w, value);
  client::BufferReader r(w.written().data(), w.written().size());
  To out;
  client::read(r, out);
  return out;
}
template <class To, class From>
To toCore(const From& value) {
  client::BufferWriter w;
  client::write(w, value);
  bridge::Reader r(w.data().data(), w.data().size());
  To out;
  bridge::read(r, out);
  return out;
}
template <class To, class From>
std::vector<To> allToClient(const std::vector<From>& values) {
  std::vector<To> out;
  for (const auto& v : values) out.push_back(toClient<To>(v));
  return out;
}

template <class T>
T orThrow(std::expected<T, bridge::CoreError> result) {
  if (!result) {
    std::visit([](const auto& e) { throw client::CoreError(client::CoreError::Failed{e.message}); },
               result.error().value);
  }
  return std::move(*result);
}

// The front end's face of the core, answered by the core's own Core object.
class InProcessCore : public app::testing::QuietCore {
 public:
  explicit InProcessCore(std::shared_ptr<bridge::Core> core = nullptr) : core_(std::move(core)) {}

  std::vector<client::AccountInfo> accounts() override {
    return allToClient<client::AccountInfo>(orThrow(core_->accounts()));
  }
  std::vector<client::MailboxInfo> mailboxes(int64_t accountId) override {
    return allToClient<client::MailboxInfo>(orThrow(core_->mailboxes(accountId)));
  }
  std::vector<client::ScheduledInfo> scheduled() override {
    return allToClient<client::ScheduledInfo>(orThrow(core_->scheduled()));
  }
  std::vector<client::TextSpan> bodySpans(std::string body) override {
    return allToClient<client::TextSpan>(core_->body_spans(std::move(body)));
  }
  std::string bodyMarkdown(std::vector<client::TextSpan> spans) override {
    std::vector<bridge::TextSpan> runs;
    for (const auto& s : spans) runs.push_back(toCore<bridge::TextSpan>(s));
    return core_->body_markdown(std::move(runs));
  }
  std::string fileIconSvg(std::string name, std::string mimeType, std::string outline) override {
    return core_->file_icon_svg(std::move(name), std::move(mimeType), std::move(outline));
  }
  std::vector<client::PersonInfo> suggestAddresses(std::string typed,
                                                   std::optional<int64_t> accountId,
                                                   std::string recipients) override {
    return allToClient<client::PersonInfo>(
        orThrow(core_->suggest_addresses(std::move(typed), accountId, std::move(recipients))));
  }
  std::string swapSignature(std::string body, std::optional<int64_t> from,
                            std::optional<int64_t> to) override {
    return orThrow(core_->swap_signature(std::move(body), from, to));
  }
  void replyCompose(int64_t threadId, client::ReplyMode mode, int32_t utcOffset,
                    std::function<void(client::Outcome<client::ComposeData>)> done) override {
    auto made = bridge::ComposeTestAccess::wait(
        *core_, core_->reply_compose(threadId, static_cast<bridge::ReplyMode>(mode), utcOffset));
    if (!made) {
      done(std::unexpected(client::CoreError(client::CoreError::Failed{made.error().message()})));
      return;
    }
    done(toClient<client::ComposeData>(*made));
  }
  int64_t saveDraft(client::ComposeData compose) override {
    return orThrow(core_->save_draft(toCore<bridge::ComposeData>(compose)));
  }
  void discardDraft(int64_t draftId) override {
    if (auto done = core_->discard_draft(draftId); !done)
      throw client::CoreError(client::CoreError::Failed{done.error().message()});
  }
  int64_t send(client::ComposeData compose, std::optional<int64_t> sendAt,
               std::optional<int64_t> remindAt) override {
    return orThrow(core_->send(toCore<bridge::ComposeData>(compose), sendAt, remindAt));
  }
  std::optional<client::ComposeData> cancelSend(int64_t token) override {
    auto back = orThrow(core_->cancel_send(token));
    if (!back) return std::nullopt;
    return toClient<client::ComposeData>(*back);
  }

 private:
  std::shared_ptr<bridge::Core> core_;
};

class Quiet : public bridge::CoreListener {
 public:
  void on_event(const bridge::CoreEvent&) override {}
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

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

class ComposeWindowPeer : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    sink_ = testing::SmtpSink::start();
    if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
    ASSERT_TRUE(
        dovecot_
            ->deliver_inbox("alice", {"From: Grace Hopper <grace@example.org>\r\n"
                                      "To: Alice <alice@example.com>\r\n"
                                      "Subject: Notes from the design review\r\n"
                                      "Date: Mon, 14 Dec 2026 16:02:00 +0000\r\n"
                                      "Message-ID: <review@example.org>\r\n\r\n"
                                      "Could you bring the numbers for the second table?\r\n"})
            .has_value());

    core_ =
        bridge::ComposeTestAccess::open(dir_.path() / "data", context_, std::make_shared<Quiet>());
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = "alice";
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    n.smtp_host = "127.0.0.1";
    n.smtp_port = sink_->plain_port();
    account_ =
        bridge::ComposeTestAccess::vorel(*core_)
            .store()
            .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
            .value();
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "wonderland"));
    ASSERT_TRUE(core_->set_signature(account_.id.value, "Alice Liddell\nLooking Glass Ltd"));
    auto started = bridge::ComposeTestAccess::start(*core_, [this](const engine::Event& e) {
      std::lock_guard lock(mutex_);
      if (auto* sent = std::get_if<engine::event::Sent>(&e)) sent_.push_back(sent->subject);
      if (auto* failed = std::get_if<engine::event::SyncFailed>(&e))
        ADD_FAILURE() << failed->message;
    });
    ASSERT_TRUE(started) << started.error().text();
    // The conversation to answer, once the first round has brought it in.
    ASSERT_TRUE(eventually([&] { return core_->query_count("in:inbox").value_or(0) == 1; }));
    ASSERT_EQ(core_->list_count("in:inbox", bridge::ListSort{bridge::SortKey::Date, false}), 1u);
    thread_ = core_->query_page("in:inbox", bridge::ListSort{bridge::SortKey::Date, false}, 0, 1)
                  .value()
                  .at(0)
                  .thread_id;

    start(std::make_shared<InProcessCore>(core_));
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

  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    time.runUntilIdle();
  }
  void press(int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &up);
    settle();
  }
  std::vector<fs::path> delivered() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sink_->dir() / "mail", ec))
      if (e.path().extension() == ".eml") out.push_back(e.path());
    return out;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Dovecot> dovecot_;
  std::unique_ptr<testing::SmtpSink> sink_;
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(runtime::system_clock()->unix_now());
  std::shared_ptr<context::Context> context_ = vorel::testing::test_context(clock_);
  std::shared_ptr<bridge::Core> core_;
  model::Account account_;
  int64_t thread_ = 0;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  ComposeView* view_ = nullptr;
};

TEST_F(ComposeWindowPeer, AReplyWithAnAttachmentLeavesAfterTheUndoWindowAndUndoKeepsItBack) {
  const fs::path file = dir_.path() / "numbers.csv";
  const std::string table = "quarter,total\nQ3,1234\n";
  std::ofstream(file) << table;
  view_->setFileChooser([&](QWidget*) { return std::vector<std::string>{file.string()}; });

  model().reply(client::ReplyMode::reply, thread_);
  settle();
  ASSERT_TRUE(model().compose().get());
  ASSERT_EQ(QApplication::focusWidget(), view_->bodyEditor());
  for (QChar c : QString("Here they are.")) press(c == ' ' ? Qt::Key_Space : Qt::Key_A, c);
  press(Qt::Key_A, "A", Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(view_->chips().size(), 1u);
  const client::ComposeData written = *model().compose().get();
  EXPECT_EQ(written.subject, "Re: Notes from the design review");
  EXPECT_TRUE(written.body.starts_with("Here they are.")) << written.body;

  // Sent and taken back within the window: nothing leaves, and the message is open again as it
  // was written.
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  ASSERT_FALSE(model().compose().get());
  ASSERT_EQ(model().toast.get()->text, "Sending in 10 seconds");
  model().undo();
  settle();
  ASSERT_TRUE(model().compose().get());
  EXPECT_EQ(model().toast.get()->text, "Sending cancelled");
  const client::ComposeData back = *model().compose().get();
  EXPECT_EQ(back.to, written.to);
  EXPECT_EQ(back.subject, written.subject);
  EXPECT_EQ(back.body, written.body);
  EXPECT_EQ(back.attachments, written.attachments);
  EXPECT_EQ(view_->bodyEditor()->toPlainText().toStdString().substr(0, 14), "Here they are.");

  // Sent again: it waits out the window on the core's clock, then leaves once.
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  ASSERT_FALSE(model().compose().get());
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
